#include "tensor/step/StepPlan.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "tensor/core/Activity.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/core/KernelContext.hpp"
#include "tensor/core/Primitive.hpp"
#include "tensor/parallel/ParallelBurst.hpp"
#include "tensor/parallel/PoolWalk.hpp"
#include "tensor/primitives/Shape.hpp"
#include "tensor/step/ElementwiseFusion.hpp"

namespace tensor {
namespace {

using Clock = std::chrono::steady_clock;

size_t alignedUp(size_t bytes) {
    return (bytes + StepArena::alignment - 1) / StepArena::alignment * StepArena::alignment;
}

std::vector<InputDescriptor> descriptorsOf(const std::vector<array>& inputs) {
    std::vector<InputDescriptor> descriptors;
    descriptors.reserve(inputs.size());
    for (const array& in : inputs) descriptors.push_back({in.shape(), in.dtype()});
    return descriptors;
}

// An evaluated leaf sharing `source`'s storage and layout.
array sharing(const array& source) {
    array result(source.shape(), source.dtype(), nullptr, {});
    result.copy_shared_buffer(source);
    result.desc().status.store(ArrayStatus::available, std::memory_order_release);
    return result;
}

void detachStorage(ArrayDesc& d) {
    d.data.reset();
    d.dataPtr = nullptr;
}

// Whether `primitive`'s kernel only ever views its first input (never computes): its outputs'
// layouts then follow from that input's layout alone. A reshape or a dtype view may copy instead;
// the first run shows which it did for the plan's layouts.
bool viewsItsInput(const Primitive& primitive) {
    return dynamic_cast<const Broadcast*>(&primitive) != nullptr ||
           dynamic_cast<const Reshape*>(&primitive) != nullptr || dynamic_cast<const Flatten*>(&primitive) != nullptr ||
           dynamic_cast<const Unflatten*>(&primitive) != nullptr ||
           dynamic_cast<const AxesPrimitive*>(&primitive) != nullptr ||
           dynamic_cast<const Slice*>(&primitive) != nullptr || dynamic_cast<const Split*>(&primitive) != nullptr ||
           dynamic_cast<const View*>(&primitive) != nullptr;
}

}  // namespace

// Where every node output's storage comes from, and where the arena holds it.
struct StepPlan::Layout {
    // A distinct storage the first run met: an input's, a constant's, or one a node output got.
    struct Storage {
        enum class Origin { input, constant, node } origin = Origin::node;
        size_t inputPosition = 0;
        size_t node = 0;  // the node (and output) that made it
        uint32_t output = 0;
        size_t bytes = 0;      // nbytes of the output that made it
        bool escapes = false;  // a stage output is (or views) it
        bool placed = false;
        size_t firstUse = 0;  // node index of its making
        size_t lastUse = 0;   // last node index reading it (or a view of it)
        size_t offset = 0;    // in the arena, when placed
    };
    // What a node output must be after its kernel: storage `storage`, made there (owned) or
    // viewed (the output shares an earlier storage).
    struct Output {
        enum class Kind { empty, owned, view } kind = Kind::empty;
        size_t storage = 0;
    };
    // A view node's output as the first run made it: where it starts relative to the viewed input's
    // first element, and its layout. The input's layout is the same at every replay (plans are
    // looked up by their inputs' layouts), so a replay sets the view directly, with no kernel.
    struct ViewOutput {
        int64_t deltaBytes = 0;
        Strides strides;
        ArrayFlags flags;
        bool spansInput = false;  // its data size is the input's (else its own size)
    };
    struct Node {
        TapeNode::Kind kind = TapeNode::Kind::operation;
        std::vector<array> outputs;  // persistent node outputs (placeholders for inputs)
        std::vector<Output> checks;
        std::vector<allocator::PlacedBuffer> placed;  // in output order
        // The last member of a fused element-wise group runs the group in its kernel's place;
        // the other members run nothing (their values live only inside the group's pass).
        std::unique_ptr<FusedElementwise> fused;
        bool insideGroup = false;
        std::vector<ViewOutput> views;  // one per output when the node is a view of its first input
    };

    // What a replay runs, as flat records in node order: each operation that runs (the inner
    // members of fused groups left out) with its output checks, so that the replay walks two
    // contiguous arrays instead of every node's vectors and the storage table.
    struct Check {
        ArrayDesc* desc = nullptr;  // the node output checked
        Output::Kind kind = Output::Kind::empty;
        bool placed = false;  // its storage is the arena's
        size_t storage = 0;
    };
    struct Step {
        ArrayDesc* first = nullptr;  // the first output: the kernel's primitive and inputs
        std::vector<array>* outputs = nullptr;
        FusedElementwise* fused = nullptr;
        const ViewOutput* views = nullptr;  // set the outputs as these views instead of running the kernel
        const allocator::PlacedBuffer* placed = nullptr;
        size_t placedCount = 0;
        size_t checkBegin = 0;
        size_t checkEnd = 0;
    };

    std::vector<Node> nodes;
    std::vector<Step> steps;
    std::vector<Check> checks;
    std::vector<size_t> placeholderNode;  // node index of each input position
    // Each input's strides in the first run: view nodes are set directly only while every input
    // comes with them (else their kernels run, and the checks below see what they did).
    std::vector<Strides> inputStrides;
    std::vector<Storage> storages;
    // The storage record of each placed storage, pointing into the arena; the placement tag is
    // its address, so the vector is sized once.
    std::vector<std::shared_ptr<Data>> planned;
    std::vector<const Data*> current;  // each storage's Data in the run under way
    uint64_t arenaGeneration = 0;
    size_t arenaBytes = 0;
    size_t operations = 0;
    size_t fusedAway = 0;  // operations a replay runs inside a fused group's pass
    // Parallel loops the last replay's kernels handed to the pool: a replay with some walks the
    // pool's threads over its nodes (one walk, a barrier at each loop's end).
    uint64_t parallelLoops = 0;
    // Whether the walk pays depends on the machine, its load and the plan's loops: the first
    // replays with parallel loops alternate between walking and queueing them, and the plan
    // keeps the one that took less time.
    static constexpr int walkTrials = 8;
    int trials = 0;
    uint64_t walkedNanoseconds = 0;
    uint64_t queuedNanoseconds = 0;
    bool walks = false;

    // Sets a view node's outputs over its first input as the first run made them (what its kernel
    // would do, without recomputing the layout).
    static void setViews(const ArrayDesc& first, const ViewOutput* views, std::vector<array>& outputs) {
        const ArrayDesc& viewed = first.inputs[0].desc();
        for (size_t o = 0; o < outputs.size(); ++o) {
            const ViewOutput& view = views[o];
            ArrayDesc& d = outputs[o].desc();
            char* const ptr = static_cast<char*>(viewed.dataPtr) + view.deltaBytes;
            d.data = viewed.data;
            d.dataPtr = ptr;
            d.offset =
                viewed.data ? (ptr - static_cast<char*>(viewed.data->ptr())) / static_cast<int64_t>(d.dtype.size) : 0;
            d.strides = view.strides;
            d.flags = view.flags;
            d.dataSize = view.spansInput ? viewed.dataSize : d.size;
        }
    }

    // Points the placed storages at the arena's block.
    void place(StepArena& arena) {
        for (size_t s = 0; s < storages.size(); ++s) {
            const Storage& storage = storages[s];
            if (!storage.placed) continue;
            void* ptr = arena.base() + storage.offset;
            planned[s] = std::make_shared<Data>(allocator::Buffer(ptr, storage.bytes, &planned[s]), storage.bytes);
        }
        for (Node& node : nodes) {
            size_t entry = 0;
            for (const Output& out : node.checks) {
                if (out.kind != Output::Kind::owned || !storages[out.storage].placed) continue;
                allocator::PlacedBuffer& placedBuffer = node.placed[entry++];
                placedBuffer.ptr = planned[out.storage]->ptr();
                placedBuffer.bytes = storages[out.storage].bytes;
                placedBuffer.tag = &planned[out.storage];
            }
        }
        arenaGeneration = arena.generation();
    }

    // Drops every reference the nodes hold to storage of a run.
    void release() {
        for (Node& node : nodes) {
            if (node.kind == TapeNode::Kind::constant) continue;
            for (array& out : node.outputs) {
                ArrayDesc& d = out.desc();
                detachStorage(d);
                d.status.store(ArrayStatus::unscheduled, std::memory_order_relaxed);
            }
        }
        std::fill(current.begin(), current.end(), nullptr);
    }
};

StepPlan::StepPlan(const TracedFunction& fun, const std::vector<array>& inputs)
    : tape_(traceFunction(fun, descriptorsOf(inputs)).tape), inputCount_(inputs.size()) {}

StepPlan::~StepPlan() = default;

bool StepPlan::laidOut() const { return layout_ != nullptr; }

size_t StepPlan::operationCount() const {
    size_t count = 0;
    for (const TapeNode& node : tape_.nodes) count += node.kind == TapeNode::Kind::operation ? 1 : 0;
    return count;
}

size_t StepPlan::fusedOperationCount() const { return layout_ ? layout_->fusedAway : 0; }

size_t StepPlan::arenaBytes() const { return layout_ ? layout_->arenaBytes : 0; }

size_t StepPlan::placedBufferCount() const {
    if (!layout_) return 0;
    return static_cast<size_t>(std::count_if(layout_->storages.begin(), layout_->storages.end(),
                                             [](const Layout::Storage& s) { return s.placed; }));
}

size_t StepPlan::unplacedBufferCount() const {
    if (!layout_) return 0;
    return static_cast<size_t>(
        std::count_if(layout_->storages.begin(), layout_->storages.end(),
                      [](const Layout::Storage& s) { return s.origin == Layout::Storage::Origin::node && !s.placed; }));
}

std::vector<array> StepPlan::run(const std::vector<array>& inputs, StepArena& arena) {
    if (inputs.size() != inputCount_) {
        throw std::invalid_argument("[StepPlan] The plan takes " + std::to_string(inputCount_) + " inputs, got " +
                                    std::to_string(inputs.size()) + ".");
    }
    const detail::ParallelBurst burst;
    return layout_ ? replay(inputs, arena) : firstRun(inputs);
}

std::vector<std::vector<array>> StepPlan::evaluateTraced(const std::vector<array>& inputs) const {
    std::vector<std::vector<array>> values = replayTapeNodes(tape_, inputs);
    std::vector<array> operations;
    for (size_t i = 0; i < tape_.nodes.size(); ++i) {
        if (tape_.nodes[i].kind == TapeNode::Kind::operation) operations.push_back(values[i][0]);
    }
    eval(operations);
    return values;
}

std::vector<array> StepPlan::outputsOf(const std::vector<std::vector<array>>& values) const {
    std::vector<array> outputs;
    outputs.reserve(tape_.outputs.size());
    for (const TapeRef& out : tape_.outputs) outputs.push_back(values[out.node][out.output]);
    return outputs;
}

std::vector<array> StepPlan::firstRun(const std::vector<array>& inputs) {
    using Storage = Layout::Storage;
    using Output = Layout::Output;
    // The graph evaluated once more node by node, so that its storage can be looked at after the run.
    const std::vector<std::vector<array>> values = evaluateTraced(inputs);

    auto layout = std::make_unique<Layout>();
    std::unordered_map<const Data*, size_t> storageOf;
    std::vector<std::vector<size_t>> storageOfOutput(tape_.nodes.size());
    const auto addStorage = [&](const Storage& storage, const Data* data) {
        layout->storages.push_back(storage);
        const size_t id = layout->storages.size() - 1;
        if (data != nullptr) storageOf.emplace(data, id);
        return id;
    };
    layout->nodes.resize(tape_.nodes.size());
    for (size_t i = 0; i < tape_.nodes.size(); ++i) {
        const TapeNode& node = tape_.nodes[i];
        Layout::Node& planned = layout->nodes[i];
        planned.kind = node.kind;
        for (uint32_t o = 0; o < values[i].size(); ++o) {
            const array& out = values[i][o];
            const Data* data = out.data_shared_ptr().get();
            Output check;
            if (data == nullptr) {
                check.kind = Output::Kind::empty;
            } else if (const auto found = storageOf.find(data); found != storageOf.end()) {
                check = {Output::Kind::view, found->second};
            } else if (node.kind == TapeNode::Kind::operation) {
                Storage storage;
                storage.node = i;
                storage.output = o;
                storage.bytes = out.nbytes();
                storage.firstUse = i;
                storage.lastUse = i;
                // Only storage the kernel took from the allocator at the output's own size can be
                // placed: anything else (wrapped memory, a larger copy) stays the kernel's.
                storage.placed = !data->wrapped() && data->bytes() == out.nbytes() && out.nbytes() > 0;
                check = {Output::Kind::owned, addStorage(storage, data)};
            } else {
                Storage storage;
                storage.origin =
                    node.kind == TapeNode::Kind::input ? Storage::Origin::input : Storage::Origin::constant;
                storage.inputPosition = node.inputPosition;
                storage.node = i;
                check = {Output::Kind::view, addStorage(storage, data)};
            }
            planned.checks.push_back(check);
            storageOfOutput[i].push_back(check.kind == Output::Kind::empty ? SIZE_MAX : check.storage);
        }
        for (const TapeRef& in : node.inputs) {
            const size_t storage = storageOfOutput[in.node][in.output];
            if (storage != SIZE_MAX) layout->storages[storage].lastUse = i;
        }
    }
    for (const TapeRef& out : tape_.outputs) {
        const size_t storage = storageOfOutput[out.node][out.output];
        if (storage != SIZE_MAX) layout->storages[storage].escapes = true;
    }
    // A fused group reads every member's operands when its last member runs: they stay alive
    // until then.
    const std::vector<std::vector<size_t>> groups = elementwiseGroups(tape_);
    for (const std::vector<size_t>& group : groups) {
        const size_t last = group.back();
        for (const size_t m : group) {
            for (const TapeRef& in : tape_.nodes[m].inputs) {
                if (std::find(group.begin(), group.end(), in.node) != group.end()) continue;  // inside the pass
                const size_t storage = storageOfOutput[in.node][in.output];
                if (storage != SIZE_MAX) {
                    layout->storages[storage].lastUse = std::max(layout->storages[storage].lastUse, last);
                }
            }
        }
    }
    // Offsets: each placed buffer takes the lowest place free of every buffer alive beside it.
    std::vector<size_t> order;
    for (size_t s = 0; s < layout->storages.size(); ++s) {
        Storage& storage = layout->storages[s];
        storage.placed = storage.placed && !storage.escapes && storage.origin == Storage::Origin::node;
        if (storage.placed) order.push_back(s);
    }
    std::vector<size_t> done;
    for (const size_t s : order) {
        Storage& storage = layout->storages[s];
        const size_t size = alignedUp(storage.bytes);
        size_t offset = 0;
        for (bool moved = true; moved;) {
            moved = false;
            for (const size_t other : done) {
                const Storage& live = layout->storages[other];
                const bool overlapsInTime = live.lastUse >= storage.firstUse && storage.lastUse >= live.firstUse;
                const bool overlapsInPlace =
                    live.offset < offset + size && offset < live.offset + alignedUp(live.bytes);
                if (overlapsInTime && overlapsInPlace) {
                    offset = live.offset + alignedUp(live.bytes);
                    moved = true;
                }
            }
        }
        storage.offset = offset;
        layout->arenaBytes = std::max(layout->arenaBytes, offset + size);
        done.push_back(s);
    }
    // A node whose kernel only views its first input, and whose every output the first run made a
    // view of that input's storage, as those views (none otherwise: the kernel runs).
    const auto viewsOf = [&](size_t i) {
        std::vector<Layout::ViewOutput> views;
        const TapeNode& node = tape_.nodes[i];
        if (node.inputs.empty() || !viewsItsInput(*node.outputs[0].primitive_ptr())) return views;
        const TapeRef viewedRef = node.inputs[0];
        const array& viewed = values[viewedRef.node][viewedRef.output];
        const size_t viewedStorage = storageOfOutput[viewedRef.node][viewedRef.output];
        if (viewedStorage == SIZE_MAX || viewed.desc().dataPtr == nullptr) return views;
        const Layout::Node& planned = layout->nodes[i];
        for (size_t o = 0; o < values[i].size(); ++o) {
            const array& out = values[i][o];
            const Output& check = planned.checks[o];
            const bool spansInput = !out.flags().contiguous;
            if (check.kind != Output::Kind::view || check.storage != viewedStorage || out.size() == 0 ||
                out.itemsize() != viewed.itemsize() ||
                out.data_size() != (spansInput ? viewed.data_size() : out.size())) {
                return std::vector<Layout::ViewOutput>{};
            }
            views.push_back(
                {static_cast<const char*>(out.desc().dataPtr) - static_cast<const char*>(viewed.desc().dataPtr),
                 out.strides(), out.flags(), spansInput});
        }
        return views;
    };
    // The persistent nodes the replays run.
    for (size_t i = 0; i < tape_.nodes.size(); ++i) {
        const TapeNode& node = tape_.nodes[i];
        Layout::Node& planned = layout->nodes[i];
        switch (node.kind) {
            case TapeNode::Kind::input: {
                const array& traced = node.outputs[0];
                planned.outputs = {array(traced.shape(), traced.dtype(), nullptr, {})};
                if (layout->placeholderNode.size() <= node.inputPosition) {
                    layout->placeholderNode.resize(node.inputPosition + 1, SIZE_MAX);
                }
                layout->placeholderNode[node.inputPosition] = i;
                break;
            }
            case TapeNode::Kind::constant:
                planned.outputs = node.outputs;
                break;
            case TapeNode::Kind::operation: {
                std::vector<array> args;
                args.reserve(node.inputs.size());
                for (const TapeRef& in : node.inputs) args.push_back(layout->nodes[in.node].outputs[in.output]);
                planned.outputs = nodeOutputs(node, std::move(args));
                planned.views = viewsOf(i);
                for (const Output& out : planned.checks) {
                    if (out.kind == Output::Kind::owned && layout->storages[out.storage].placed) {
                        planned.placed.push_back({});
                    }
                }
                ++layout->operations;
                break;
            }
        }
    }
    std::vector<std::vector<array>> persistent(layout->nodes.size());
    for (size_t i = 0; i < layout->nodes.size(); ++i) persistent[i] = layout->nodes[i].outputs;
    for (const std::vector<size_t>& group : groups) {
        for (const size_t m : group) layout->nodes[m].insideGroup = m != group.back();
        layout->nodes[group.back()].fused = std::make_unique<FusedElementwise>(tape_, group, persistent);
        layout->fusedAway += group.size() - 1;
    }
    for (Layout::Node& node : layout->nodes) {
        if (node.kind != TapeNode::Kind::operation || node.insideGroup) continue;
        Layout::Step step;
        step.first = node.outputs[0].desc().firstSibling;
        step.outputs = &node.outputs;
        step.fused = node.fused.get();
        step.views = node.views.empty() ? nullptr : node.views.data();
        step.placed = node.placed.data();
        step.placedCount = node.placed.size();
        step.checkBegin = layout->checks.size();
        for (size_t o = 0; o < node.outputs.size(); ++o) {
            const Output& check = node.checks[o];
            layout->checks.push_back({&node.outputs[o].desc(), check.kind,
                                      check.kind != Output::Kind::empty && layout->storages[check.storage].placed,
                                      check.storage});
        }
        step.checkEnd = layout->checks.size();
        layout->steps.push_back(step);
    }
    for (const array& in : inputs) layout->inputStrides.push_back(in.strides());
    layout->planned.resize(layout->storages.size());
    layout->current.assign(layout->storages.size(), nullptr);
    layout_ = std::move(layout);
    return outputsOf(values);
}

std::vector<array> StepPlan::replay(const std::vector<array>& inputs, StepArena& arena) {
    using Output = Layout::Output;
    Layout& layout = *layout_;
    const auto start = Clock::now();
    std::vector<array> unevaluated;
    for (const array& in : inputs) {
        if (!in.is_available()) unevaluated.push_back(in);
    }
    if (!unevaluated.empty()) eval(unevaluated);
    if (arena.bytes() < layout.arenaBytes) arena.reserve(layout.arenaBytes);
    if (layout.arenaGeneration != arena.generation()) layout.place(arena);

    std::unique_ptr<Layout> discarded;  // a layout given up below goes after its release
    struct Release {
        Layout& layout;
        ~Release() { layout.release(); }
    } release{layout};
    for (size_t position = 0; position < inputs.size(); ++position) {
        const size_t index = position < layout.placeholderNode.size() ? layout.placeholderNode[position] : SIZE_MAX;
        if (index == SIZE_MAX) continue;  // an input the function never read
        const array& in = inputs[position];
        array& placeholder = layout.nodes[index].outputs[0];
        if (in.shape() != placeholder.shape() || in.dtype() != placeholder.dtype()) {
            throw std::invalid_argument("[StepPlan] Input " + std::to_string(position) + " has shape " +
                                        shape_text(in.shape()) + "; the plan was recorded with " +
                                        shape_text(placeholder.shape()) + ".");
        }
        placeholder.copy_shared_buffer(in);
        placeholder.desc().status.store(ArrayStatus::available, std::memory_order_release);
    }
    for (size_t s = 0; s < layout.storages.size(); ++s) {
        const Layout::Storage& storage = layout.storages[s];
        switch (storage.origin) {
            case Layout::Storage::Origin::input:
                layout.current[s] = inputs.at(storage.inputPosition).data_shared_ptr().get();
                break;
            case Layout::Storage::Origin::constant:
                layout.current[s] = tape_.nodes[storage.node].outputs[0].data_shared_ptr().get();
                break;
            case Layout::Storage::Origin::node:
                layout.current[s] = storage.placed ? layout.planned[s].get() : nullptr;
                break;
        }
    }
    bool recordedLayouts = true;
    for (size_t position = 0; position < layout.placeholderNode.size(); ++position) {
        const bool read = layout.placeholderNode[position] != SIZE_MAX;
        recordedLayouts = recordedLayouts && (!read || inputs[position].strides() == layout.inputStrides[position]);
    }
    // Each kernel in node order, its placed outputs landing in the arena. A kernel that stores an
    // output otherwise than it did in the first run breaks the layout's assumptions: that run's
    // results are thrown away and the graph is evaluated the ordinary way instead.
    bool asRecorded = true;
    std::optional<detail::PoolWalk> walk;
    const bool trial = layout.parallelLoops > 0 && layout.trials < Layout::walkTrials;
    if (layout.parallelLoops > 0 && (trial ? layout.trials % 2 == 0 : layout.walks)) walk.emplace();
    const bool walked = walk.has_value() && walk->open();  // another thread may have the pool's walk
    const uint64_t loopsBefore = detail::parallel_loops_posted();
    const auto nodesStart = Clock::now();
    for (const Layout::Step& step : layout.steps) {
        const Layout::Check* const checks = layout.checks.data() + step.checkBegin;
        const size_t outputCount = step.checkEnd - step.checkBegin;
        for (size_t o = 0; o < outputCount; ++o) {
            checks[o].desc->status.store(ArrayStatus::scheduled, std::memory_order_relaxed);
        }
        {
            const detail::KernelScope kernel;
            const allocator::PlacementScope placement(step.placed, step.placedCount);
            if (step.views != nullptr && recordedLayouts) {
                Layout::setViews(*step.first, step.views, *step.outputs);
            } else if (step.fused != nullptr) {
                step.fused->eval((*step.outputs)[0]);
            } else {
                step.first->primitive->eval_cpu(step.first->inputs, *step.outputs);
            }
        }
        for (size_t o = 0; o < outputCount; ++o) {
            const Layout::Check& check = checks[o];
            ArrayDesc& d = *check.desc;
            const Data* data = d.data.get();
            switch (check.kind) {
                case Output::Kind::empty:
                    asRecorded = asRecorded && data == nullptr;
                    break;
                case Output::Kind::owned:
                    if (check.placed) {
                        asRecorded = asRecorded && data == layout.current[check.storage];
                    } else {
                        asRecorded = asRecorded && data != nullptr;
                        layout.current[check.storage] = data;
                    }
                    break;
                case Output::Kind::view:
                    asRecorded = asRecorded && data != nullptr && data == layout.current[check.storage];
                    break;
            }
            d.status.store(ArrayStatus::available, std::memory_order_release);
        }
        if (!asRecorded) break;
    }
    walk.reset();
    if (trial) {
        const auto spent = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - nodesStart).count());
        (walked ? layout.walkedNanoseconds : layout.queuedNanoseconds) += spent;
        if (++layout.trials == Layout::walkTrials) layout.walks = layout.walkedNanoseconds < layout.queuedNanoseconds;
    }
    layout.parallelLoops = detail::parallel_loops_posted() - loopsBefore;
    if (!asRecorded) {
        // Laid out again at the next run, from what the kernels do now.
        layout.release();
        discarded = std::move(layout_);
        ++fallbacks_;
        return outputsOf(evaluateTraced(inputs));
    }
    std::vector<array> outputs;
    outputs.reserve(tape_.outputs.size());
    for (const TapeRef& out : tape_.outputs) {
        const TapeNode& node = tape_.nodes[out.node];
        if (node.kind == TapeNode::Kind::input) {
            outputs.push_back(inputs.at(node.inputPosition));
        } else if (node.kind == TapeNode::Kind::constant) {
            outputs.push_back(node.outputs[0]);
        } else {
            outputs.push_back(sharing(layout.nodes[out.node].outputs[out.output]));
        }
    }
    detail::count_replay(
        layout.operations, layout.fusedAway,
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
    return outputs;
}

}  // namespace tensor
