/*
 * Finds connected float element-wise operations in a tape and evaluates each group chunk by chunk
 * through float32 scratch rows. elementwiseGroups grows the groups in node order, accepting a
 * merge only if no value but the last leaves the group. The constructor turns a group into members
 * whose operands index earlier members or shared external arrays, and picks their loops and
 * converters once. eval allocates the output, divides its elements among threads and passes runs
 * to evalRun, which looks up the externals' data pointers afresh, so they must point at this run's
 * storage by then.
 */
#include "tensor/step/ElementwiseFusion.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>

#include "tensor/kernels/Convert.hpp"
#include "tensor/kernels/Strided.hpp"
#include "tensor/parallel/ThreadPool.hpp"
#include "tensor/primitives/Elementwise.hpp"

namespace tensor {
namespace {

// The element-wise kernels' chunk and parallel grain: the same runs, the same loops.
constexpr size_t kFusedChunk = 1024;
constexpr size_t kFusedParallelGrain = size_t{1} << 16;

// The dtypes that evalRun can carry as float32 between members; the two narrow ones take 16 bits,
// which its rounding buffer relies on.
bool fusableDtype(Dtype d) { return d == float32 || d == bfloat16 || d == float16; }

bool fusableBinary(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add:
        case BinaryOp::Subtract:
        case BinaryOp::Multiply:
        case BinaryOp::Divide:
        case BinaryOp::Remainder:
        case BinaryOp::Maximum:
        case BinaryOp::Minimum:
        case BinaryOp::Power:
        case BinaryOp::LogAddExp:
            return true;
        default:
            return false;
    }
}

// Whether a tape node can be a member of a fused group.
bool fusableNode(const TapeNode& node) {
    // A member has one result row and one dtype, so a node with several outputs cannot be
    // described by it.
    if (node.kind != TapeNode::Kind::operation || node.outputs.size() != 1) return false;
    const array& out = node.outputs[0];
    const Primitive* primitive = out.desc().primitive.get();
    if (primitive == nullptr || !fusableDtype(out.dtype()) || out.size() == 0) return false;
    for (const array& in : out.desc().inputs) {
        // Members share one index space, so nothing broadcasts inside a group. An operand
        // broadcast by an earlier node passes, since it already has the output's shape; its zero
        // strides are dealt with in eval.
        if (!fusableDtype(in.dtype()) || in.shape() != out.shape()) return false;
    }
    if (const auto* unary = dynamic_cast<const Unary*>(primitive)) {
        return node.inputs.size() == 1 && unary->op() != UnaryOp::LogicalNot && unary->op() != UnaryOp::BitwiseInvert &&
               out.desc().inputs[0].dtype() == out.dtype();
    }
    if (const auto* binary = dynamic_cast<const Binary*>(primitive)) {
        return node.inputs.size() == 2 && fusableBinary(binary->op()) && out.desc().inputs[0].dtype() == out.dtype() &&
               out.desc().inputs[1].dtype() == out.dtype();
    }
    if (dynamic_cast<const AsType*>(primitive) != nullptr) {
        // A float32 side makes the conversion a plain widening or rounding of the float value.
        const Dtype from = out.desc().inputs[0].dtype();
        // A direct bfloat16 to float16 conversion is therefore no member.
        return node.inputs.size() == 1 && (from == float32 || out.dtype() == float32);
    }
    return false;
}

}  // namespace

// A greedy single pass: a fusable node joins groups whose last member it reads, or starts a group
// of one. If b = a * y is the sole reader of a = exp(x), a starts {a} and b makes it {a, b}.
// Groups still at one member are dropped at the end.
std::vector<std::vector<size_t>> elementwiseGroups(const Tape& tape) {
    const size_t count = tape.nodes.size();
    std::vector<std::vector<size_t>> readers(count);
    for (size_t j = 0; j < count; ++j) {
        for (const TapeRef& in : tape.nodes[j].inputs) {
            std::vector<size_t>& of = readers[in.node];
            // j only rises, so comparing with the last entry is enough to list a node once, even
            // when it reads the same value twice, as in a * a.
            if (of.empty() || of.back() != j) of.push_back(j);
        }
    }
    std::vector<bool> escapes(count, false);
    for (const TapeRef& out : tape.outputs) escapes[out.node] = true;

    std::vector<std::vector<size_t>> groups;  // emptied when merged into another
    std::map<size_t, size_t> groupOfTail;     // a group's last member -> the group
    // Whether `members` plus `j` make a group: every value but j's read inside it only, and
    // within the limits.
    const auto closes = [&](const std::vector<size_t>& members, size_t j) {
        if (members.size() + 1 > FusedElementwise::maxMembers) return false;
        const auto inside = [&](size_t node) {
            return node == j || std::find(members.begin(), members.end(), node) != members.end();
        };
        for (const size_t m : members) {
            // Later readers count too. If node 3 is read by 5 and 7, node 5 cannot absorb it,
            // because 7 would find no stored value. Should 7 read both 3 and 5, the union {3, 5}
            // closes at 7.
            if (escapes[m] || !std::all_of(readers[m].begin(), readers[m].end(), inside)) return false;
        }
        std::vector<std::pair<size_t, uint32_t>> externals;  // distinct arrays read from outside
        const auto addExternals = [&](const TapeNode& reader) {
            for (const TapeRef& ref : reader.inputs) {
                if (inside(ref.node)) continue;
                const std::pair<size_t, uint32_t> key{ref.node, ref.output};
                // An array read by several members, or twice by one, takes a single external slot.
                if (std::find(externals.begin(), externals.end(), key) == externals.end()) externals.push_back(key);
            }
        };
        for (const size_t m : members) addExternals(tape.nodes[m]);
        addExternals(tape.nodes[j]);
        return externals.size() <= FusedElementwise::maxExternals;
    };
    for (size_t j = 0; j < count; ++j) {
        const TapeNode& node = tape.nodes[j];
        if (!fusableNode(node)) continue;
        // The groups whose last member `j` reads: all of them joined by `j` (a gate reading a value
        // and a function of it), else the first one that `j` closes alone.
        std::vector<size_t> candidates;
        for (const TapeRef& in : node.inputs) {
            const auto found = groupOfTail.find(in.node);
            if (found == groupOfTail.end()) continue;
            if (tape.nodes[in.node].outputs[0].shape() != node.outputs[0].shape()) continue;
            // Both operands may come from one group's tail; listing the group twice would
            // duplicate its members in the union.
            if (std::find(candidates.begin(), candidates.end(), found->second) == candidates.end()) {
                candidates.push_back(found->second);
            }
        }
        std::vector<size_t> chosen;
        std::vector<size_t> union_;
        for (const size_t g : candidates) union_.insert(union_.end(), groups[g].begin(), groups[g].end());
        if (!candidates.empty() && closes(union_, j)) {
            chosen = candidates;
        } else {
            for (const size_t g : candidates) {
                // With a single candidate the union was that same group and has already failed, so
                // retrying is useful only when there are several.
                if (candidates.size() > 1 && closes(groups[g], j)) {
                    chosen = {g};
                    break;
                }
            }
        }
        if (chosen.empty()) {
            groups.push_back({j});
            groupOfTail[j] = groups.size() - 1;
            continue;
        }
        std::vector<size_t>& into = groups[chosen.front()];
        for (size_t c = 1; c < chosen.size(); ++c) {
            into.insert(into.end(), groups[chosen[c]].begin(), groups[chosen[c]].end());
            groups[chosen[c]].clear();
        }
        into.push_back(j);
        // All other members were visited before j, so j stays last after the sort, and
        // group.back() remains the node whose output the group writes.
        std::sort(into.begin(), into.end());  // node order is an order in which values are ready
        // The joined groups' old tails are now inner values. Their entries must go, or a tail
        // would lead to a group that has been emptied or that ends elsewhere.
        for (auto it = groupOfTail.begin(); it != groupOfTail.end();) {
            const bool merged = std::find(chosen.begin(), chosen.end(), it->second) != chosen.end();
            it = merged ? groupOfTail.erase(it) : std::next(it);
        }
        groupOfTail[j] = chosen.front();
    }
    std::vector<std::vector<size_t>> fused;
    for (std::vector<size_t>& group : groups) {
        if (group.size() >= 2) fused.push_back(std::move(group));
    }
    return fused;
}

FusedElementwise::FusedElementwise(const Tape& tape, const std::vector<size_t>& members,
                                   const std::vector<std::vector<array>>& outputs) {
    if (members.size() < 2 || members.size() > maxMembers) {
        throw std::invalid_argument("[FusedElementwise] A group has 2 to " + std::to_string(maxMembers) + " members.");
    }
    std::vector<std::pair<size_t, uint32_t>> externalRefs;
    for (const size_t index : members) {
        const TapeNode& node = tape.nodes[index];
        const array& out = node.outputs[0];
        const Primitive* primitive = out.desc().primitive.get();
        Member m;
        m.dtype = out.dtype();
        m.arity = node.inputs.size();
        if (const auto* unary = dynamic_cast<const Unary*>(primitive)) {
            m.kind = Member::Kind::unary;
            m.unary = kernels::float_unary_loop(unary->op());
        } else if (const auto* binary = dynamic_cast<const Binary*>(primitive)) {
            m.kind = Member::Kind::binary;
            m.binary = kernels::float_binary_loop(binary->op());
        } else {
            m.kind = Member::Kind::astype;
        }
        for (size_t k = 0; k < m.arity; ++k) {
            const TapeRef& ref = node.inputs[k];
            const auto earlier = std::find(members.begin(), members.end(), ref.node);
            if (earlier != members.end()) {
                // The position within members is also the row of evalRun's values that holds the
                // result, so members_ must keep the order of members.
                m.operands[k] = {true, static_cast<size_t>(earlier - members.begin())};
                continue;
            }
            const std::pair<size_t, uint32_t> key{ref.node, ref.output};
            // externalRefs and externals_ grow together, so one index serves both.
            auto found = std::find(externalRefs.begin(), externalRefs.end(), key);
            if (found == externalRefs.end()) {
                externalRefs.push_back(key);
                externals_.push_back(outputs[ref.node][ref.output]);
                found = externalRefs.end() - 1;
            }
            m.operands[k] = {false, static_cast<size_t>(found - externalRefs.begin())};
        }
        // A float32 member leaves both converters null; evalRun skips the rounding step for it.
        if (m.dtype != float32) {
            m.round = kernels::convert_function(float32, m.dtype);
            m.widen = kernels::convert_function(m.dtype, float32);
        }
        members_.push_back(m);
    }
    // float32 externals get a converter as well, because evalRun gathers them through it when
    // their stride is not 1.
    for (const array& a : externals_) toFloat_.push_back(kernels::convert_function(a.dtype(), float32));
    // evalRun's scratch rows and pointer tables have maxExternals entries, so a longer list would
    // index past them.
    if (externals_.size() > maxExternals) {
        throw std::invalid_argument("[FusedElementwise] A group reads at most " + std::to_string(maxExternals) +
                                    " arrays.");
    }
}

// One run of `count` consecutive outputs, external k starting at element offsets[k] and advancing
// by inner[k]; `target` is the output's first byte of the run.
void FusedElementwise::evalRun(const int64_t* offsets, const int64_t* inner, size_t count, char* target) const {
    // With 8 rows of 1024 floats, values and read take 32 KiB each on the stack of every thread
    // running this; raising a limit or the chunk size raises that too.
    alignas(64) float values[maxMembers][kFusedChunk];
    alignas(64) float read[maxExternals][kFusedChunk];
    alignas(64) uint16_t rounded[kFusedChunk];
    const size_t last = members_.size() - 1;
    const Dtype outDtype = members_[last].dtype;
    // A run of 2500 elements is done as chunks of 1024, 1024 and 452.
    for (size_t done = 0; done < count; done += kFusedChunk) {
        const size_t n = std::min(kFusedChunk, count - done);
        // Each external as float32, converted where stored otherwise (as the kernels read it).
        const float* external[maxExternals] = {};
        for (size_t k = 0; k < externals_.size(); ++k) {
            const array& a = externals_[k];
            // Strides count elements, not bytes: offset 3 with stride 2 puts the second chunk at
            // element 3 + 1024 * 2 = 2051. A stride of 0 stays on the same element.
            const int64_t offset = offsets[k] + static_cast<int64_t>(done) * inner[k];
            const char* at = static_cast<const char*>(a.desc().dataPtr) + offset * static_cast<int64_t>(a.itemsize());
            // Dense float32 data is read in place; anything else, a repeated scalar included, is
            // first laid out densely in this external's row, because the loops take plain
            // consecutive floats.
            if (a.dtype() == float32 && inner[k] == 1) {
                external[k] = reinterpret_cast<const float*>(at);
            } else {
                toFloat_[k](at, inner[k], read[k], n);
                external[k] = read[k];
            }
        }
        char* out = target + done * outDtype.size;
        // Members run in node order, so a row of values is filled before a later member reads it.
        for (size_t i = 0; i <= last; ++i) {
            const Member& m = members_[i];
            const float* in[2] = {};
            for (size_t k = 0; k < m.arity; ++k) {
                in[k] = m.operands[k].internal ? values[m.operands[k].index] : external[m.operands[k].index];
            }
            // A float32 result of the last member goes straight to the output; a narrower one
            // needs a float row first, to be rounded from.
            const bool direct = i == last && m.dtype == float32;
            float* result = direct ? reinterpret_cast<float*>(out) : values[i];
            switch (m.kind) {
                case Member::Kind::unary:
                    m.unary(in[0], result, n);
                    break;
                case Member::Kind::binary:
                    m.binary(in[0], in[1], result, n);
                    break;
                case Member::Kind::astype:
                    // The operand is already float32 here, so converting to a narrower dtype is
                    // left to the rounding below.
                    std::copy(in[0], in[0] + n, result);
                    break;
            }
            if (m.dtype == float32) continue;
            // Rounded to the member's dtype, as its own kernel stores it and the next one reads it.
            char* stored = i == last ? out : reinterpret_cast<char*>(rounded);
            m.round(result, 1, stored, n);
            // Reading back the rounded value matters: 1 + 0.0001 in float16 is stored as 1, and
            // the next member must see 1, not the more exact float32 sum.
            if (i != last) m.widen(stored, 1, values[i], n);
        }
    }
}

void FusedElementwise::eval(array& out) const {
    // Storage is set before the empty check, so an output with no elements still goes through the
    // allocator.
    out.set_data(allocator::malloc(out.nbytes()));
    const size_t total = out.size();
    if (total == 0) return;
    char* target = out.data<char>();
    const size_t outSize = out.itemsize();
    const auto split = [&](const auto& body) {
        // Fewer than 131072 elements run on the calling thread as one range.
        if (total >= 2 * kFusedParallelGrain) {
            parallel_for(total, kFusedParallelGrain, body);
        } else {
            body(0, total);
        }
    };
    // The simple case holds when each external is either one repeated value (all strides 0) or row
    // contiguous. Output element i then reads element i * step, so a whole range is one run and no
    // layout is needed.
    bool simple = true;
    std::array<int64_t, maxExternals> step{};
    for (size_t k = 0; k < externals_.size(); ++k) {
        const Strides& st = externals_[k].strides();
        const bool scalar = std::all_of(st.begin(), st.end(), [](int64_t v) { return v == 0; });
        step[k] = scalar ? 0 : 1;
        simple = simple && (scalar || externals_[k].flags().row_contiguous);
    }
    if (simple) {
        split([&](size_t begin, size_t end) {
            std::array<int64_t, maxExternals> offsets{};
            // For a range beginning at 65536, a contiguous external starts at element 65536 and a
            // repeated one at 0.
            for (size_t k = 0; k < externals_.size(); ++k) offsets[k] = step[k] * static_cast<int64_t>(begin);
            evalRun(offsets.data(), step.data(), end - begin, target + begin * outSize);
        });
        return;
    }
    std::vector<Strides> strides;
    strides.reserve(externals_.size());
    for (const array& a : externals_) strides.push_back(a.strides());
    // Every external has the output's shape, so their strides can be collapsed against it
    // together. The inner stride is the same for all runs; the offsets change from run to run.
    const kernels::StridedLayout layout = kernels::collapse(out.shape(), strides);
    std::array<int64_t, maxExternals> inner{};
    for (size_t k = 0; k < externals_.size(); ++k) inner[k] = kernels::inner_stride(layout, k);
    split([&](size_t begin, size_t end) {
        kernels::for_each_run(layout, begin, end, [&](const int64_t* offsets, size_t count, size_t position) {
            // position counts output elements, and the output is dense, so it scales directly to a
            // byte offset.
            evalRun(offsets, inner.data(), count, target + position * outSize);
        });
    });
}

}  // namespace tensor
