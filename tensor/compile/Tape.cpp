/*
 * Turns the lazy graph behind a function's results into a flat list of nodes and later rebuilds
 * that graph over new inputs. traceFunction runs the function on placeholders and passes the
 * results to buildTape, where a TapeBuilder walk lists inputs before their users. The merging and
 * bypassing passes remove no nodes: they record replacements in one shared Redirects, apply writes
 * these into the references, and dropUnused then discards what nothing refers to. Replay reads the
 * list once from the front, so a reference must point to an earlier node at every stage.
 */
#include "tensor/compile/Tape.hpp"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "tensor/core/Eval.hpp"
#include "tensor/core/Primitive.hpp"

namespace tensor {
namespace {

// Arrays already scheduled or evaluated count as constants even if they still carry a primitive,
// so the walk stops there and does not record how they were made. Placeholders pass this test too,
// which is why emit looks for inputs first.
bool isConstantLeaf(const array& a) { return !a.has_primitive() || a.status() != ArrayStatus::unscheduled; }

// Nodes are identified by descriptor address. The addresses stay valid because the tape nodes hold
// the arrays they were taken from.
class TapeBuilder {
public:
    // If the same array is given twice, emplace keeps the first position.
    TapeBuilder(const std::vector<array>& placeholders) {
        for (size_t i = 0; i < placeholders.size(); ++i) inputPositions_.emplace(&placeholders[i].desc(), i);
    }

    TapeRef visit(const array& root) {
        // Iterative post-order: a node is emitted after all of its inputs.
        struct Frame {
            array node;
            size_t nextInput;
        };
        std::vector<Frame> stack;
        if (auto found = lookup(root)) return *found;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            // A copy, because the push below may reallocate the stack and pop_back destroys the
            // frame. For the same reason nextInput is advanced before the push.
            const array node = frame.node;
            const bool leaf = isLeaf(node);
            if (!leaf && frame.nextInput < node.inputs().size()) {
                const array input = node.inputs()[frame.nextInput++];
                if (!lookup(input)) stack.push_back({input, 0});
                continue;
            }
            stack.pop_back();
            if (!lookup(node)) emit(node, leaf);
        }
        // The root may be any output of its node, so the reference comes from lookup rather than
        // from the last index.
        return *lookup(root);
    }

    Tape take() { return std::move(tape_); }
    Tape& tape() { return tape_; }

private:
    bool isLeaf(const array& a) const { return inputPositions_.count(&a.desc()) != 0 || isConstantLeaf(a); }

    // Operations are one node for all their outputs; leaves (inputs and constants, which
    // may be evaluated siblings of one another) are one node each.
    const ArrayDesc* nodeKey(const array& a) const { return isLeaf(a) ? &a.desc() : a.desc().firstSibling; }

    std::optional<TapeRef> lookup(const array& a) const {
        const auto it = index_.find(nodeKey(a));
        if (it == index_.end()) return std::nullopt;
        // A leaf node stores just one array, so its output is 0 even when the array was the third
        // output of the operation that made it.
        return TapeRef{it->second, isLeaf(a) ? 0u : a.sibling_position()};
    }

    void emit(const array& a, bool leaf) {
        TapeNode node;
        node.firstReached = leaf ? 0 : a.sibling_position();
        const auto input = inputPositions_.find(&a.desc());
        if (input != inputPositions_.end()) {
            node.kind = TapeNode::Kind::input;
            node.inputPosition = input->second;
            node.outputs = {a};
        } else if (leaf) {
            if (a.is_placeholder()) {
                throw std::invalid_argument("[compile] The function read a placeholder that is not one of its inputs.");
            }
            node.kind = TapeNode::Kind::constant;
            node.outputs = {a};
        } else {
            node.kind = TapeNode::Kind::operation;
            node.outputs = a.outputs();
            // Post-order guarantees that each input has been emitted, so the lookup cannot come
            // back empty.
            for (const array& in : a.inputs()) node.inputs.push_back(*lookup(in));
        }
        // The current size is the index the node gets from the push that follows, so these two
        // lines must stay in this order.
        index_.emplace(nodeKey(a), tape_.nodes.size());
        tape_.nodes.push_back(std::move(node));
    }

    std::unordered_map<const ArrayDesc*, size_t> inputPositions_;
    std::unordered_map<const ArrayDesc*, size_t> index_;
    Tape tape_;
};

// Redirections of node outputs, applied to every reference.
class Redirects {
public:
    explicit Redirects(size_t nodes) : to_(nodes) {}
    void set(TapeRef from, TapeRef to) { to_[from.node][from.output] = to; }
    // Follows chains to the end: if 7 goes to 5 and 5 goes to 2, the result is 2. The loop ends
    // because each pass redirects a node to one with a lower index; a redirect to a later node
    // could make a cycle.
    TapeRef resolve(TapeRef ref) const {
        for (;;) {
            const auto& map = to_[ref.node];
            const auto it = map.find(ref.output);
            if (it == map.end()) return ref;
            ref = it->second;
        }
    }
    void apply(Tape& tape) const {
        for (TapeNode& node : tape.nodes) {
            for (TapeRef& in : node.inputs) in = resolve(in);
        }
        for (TapeRef& out : tape.outputs) out = resolve(out);
    }

private:
    std::vector<std::map<uint32_t, TapeRef>> to_;
};

std::vector<uint8_t> scalarBytes(const array& a) {
    // A constant may be scheduled but not finished, and its bytes can be read only after it is.
    if (!a.is_available()) a.wait();
    std::vector<uint8_t> bytes(a.itemsize());
    std::memcpy(bytes.data(), a.data<void>(), bytes.size());
    return bytes;
}

// 0-D constants with the same dtype and bits become the first of them.
void mergeScalarConstants(Tape& tape, Redirects& redirects) {
    std::map<std::pair<int, std::vector<uint8_t>>, size_t> first;
    for (size_t i = 0; i < tape.nodes.size(); ++i) {
        const TapeNode& node = tape.nodes[i];
        if (node.kind != TapeNode::Kind::constant || node.outputs[0].ndim() != 0) continue;
        const auto key = std::make_pair(node.outputs[0].dtype().code(), scalarBytes(node.outputs[0]));
        const auto [it, inserted] = first.emplace(key, i);
        if (!inserted) redirects.set({i, 0}, {it->second, 0});
    }
}

// The bypassed node stays in the list until dropUnused. If it was itself a result, the tape output
// moves to its source, so a function returning a copy of its input replays to the input array
// itself.
void bypassCopies(Tape& tape, Redirects& redirects) {
    for (size_t i = 0; i < tape.nodes.size(); ++i) {
        const TapeNode& node = tape.nodes[i];
        if (node.kind != TapeNode::Kind::operation) continue;
        const std::string name = node.outputs[0].primitive().name();
        if ((name == "Copy" || name == "StopGradient") && !node.inputs.empty()) {
            redirects.set({i, 0}, redirects.resolve(node.inputs[0]));
        }
    }
}

bool isOutputNode(const Tape& tape, size_t node) {
    for (const TapeRef& out : tape.outputs) {
        if (out.node == node) return true;
    }
    return false;
}

// Merges operations of the same kind and parameters reading the same inputs.
bool mergeDuplicates(Tape& tape, Redirects& redirects) {
    bool merged = false;
    std::unordered_map<std::string, std::vector<size_t>> buckets;
    for (size_t i = 0; i < tape.nodes.size(); ++i) {
        TapeNode& node = tape.nodes[i];
        if (node.kind != TapeNode::Kind::operation || node.inputs.empty()) continue;
        // Resolving before the key is built lets merges spread within one pass: if nodes 2 and 3
        // are equal sums and 4 and 5 take the exponential of each, 5 is seen to read 2 once 3 is
        // merged, and then merges with 4.
        for (TapeRef& in : node.inputs) in = redirects.resolve(in);
        const Primitive& primitive = node.outputs[0].primitive();
        // The key only narrows the search. Different nodes may share a bucket, so inputs and
        // parameters are compared again below before anything is merged.
        std::string key = primitive.name();
        const std::vector<uint8_t> parameters = primitive.parameter_bytes();
        key.append(reinterpret_cast<const char*>(parameters.data()), parameters.size());
        for (const TapeRef& in : node.inputs) {
            key.append(reinterpret_cast<const char*>(&in.node), sizeof in.node);
            key.append(reinterpret_cast<const char*>(&in.output), sizeof in.output);
        }
        std::vector<size_t>& candidates = buckets[key];
        bool done = false;
        // A node that supplies a tape output is not merged into an earlier one, but it still
        // becomes a candidate that later duplicates can merge into.
        if (!isOutputNode(tape, i)) {
            for (size_t earlier : candidates) {
                const TapeNode& other = tape.nodes[earlier];
                if (other.outputs.size() != node.outputs.size() || other.inputs != node.inputs ||
                    !other.outputs[0].primitive().is_equivalent(primitive)) {
                    continue;
                }
                // All outputs move together, so no reference is left on the duplicate.
                for (uint32_t o = 0; o < node.outputs.size(); ++o) redirects.set({i, o}, {earlier, o});
                merged = true;
                done = true;
                break;
            }
        }
        if (!done) candidates.push_back(i);
    }
    return merged;
}

// Keeps the nodes reachable from the outputs, in order, renumbering references.
void dropUnused(Tape& tape) {
    std::vector<bool> used(tape.nodes.size(), false);
    for (const TapeRef& out : tape.outputs) used[out.node] = true;
    // Going backwards visits users before their inputs, so one sweep marks everything reachable.
    for (size_t i = tape.nodes.size(); i-- > 0;) {
        if (!used[i]) continue;
        for (const TapeRef& in : tape.nodes[i].inputs) used[in.node] = true;
    }
    std::vector<size_t> renumber(tape.nodes.size(), 0);
    std::vector<TapeNode> kept;
    for (size_t i = 0; i < tape.nodes.size(); ++i) {
        if (!used[i]) continue;
        // If nodes 0, 2 and 4 of five are used, they become 0, 1 and 2. Unused trace inputs are
        // dropped as well, but inputPosition keeps the original argument position, so replay still
        // picks the right one.
        renumber[i] = kept.size();
        kept.push_back(std::move(tape.nodes[i]));
    }
    for (TapeNode& node : kept) {
        for (TapeRef& in : node.inputs) in.node = renumber[in.node];
    }
    for (TapeRef& out : tape.outputs) out.node = renumber[out.node];
    tape.nodes = std::move(kept);
}

}  // namespace

Tape buildTape(const std::vector<array>& placeholders, const std::vector<array>& outputs) {
    TapeBuilder builder(placeholders);
    for (const array& out : outputs) builder.tape().outputs.push_back(builder.visit(out));
    Tape tape = builder.take();
    Redirects redirects(tape.nodes.size());
    mergeScalarConstants(tape, redirects);
    bypassCopies(tape, redirects);
    // Outputs must be rewritten before duplicates are merged, because isOutputNode reads them to
    // decide which nodes have to stay.
    redirects.apply(tape);
    for (int pass = 0; pass < 3; ++pass) {
        if (!mergeDuplicates(tape, redirects)) break;
    }
    redirects.apply(tape);
    // This has to come last: renumbering makes the indices stored in redirects meaningless.
    dropUnused(tape);
    return tape;
}

Trace traceFunction(const TracedFunction& fun, const std::vector<InputDescriptor>& inputs) {
    Trace trace;
    // With no primitive and no data these arrays answer true to is_placeholder, so one that leaks
    // into another trace is recognised there and refused.
    for (const InputDescriptor& d : inputs)
        trace.placeholders.emplace_back(d.shape, d.dtype, nullptr, std::vector<array>{});
    {
        // The scope ends before buildTape runs, and also when the function throws.
        detail::TracingScope tracing;
        trace.outputs = fun(trace.placeholders);
    }
    trace.tape = buildTape(trace.placeholders, trace.outputs);
    return trace;
}

// Shapes and dtypes are taken from the traced arrays and not computed from the arguments, so the
// result is right only for arguments shaped like those of the trace.
std::vector<array> nodeOutputs(const TapeNode& node, std::vector<array> args) {
    const array& first = node.outputs[0];
    if (node.outputs.size() == 1) return {array(first.shape(), first.dtype(), first.primitive_ptr(), std::move(args))};
    std::vector<Shape> shapes;
    std::vector<Dtype> dtypes;
    for (const array& out : node.outputs) {
        shapes.push_back(out.shape());
        dtypes.push_back(out.dtype());
    }
    return array::make_arrays(std::move(shapes), dtypes, first.primitive_ptr(), args);
}

std::vector<std::vector<array>> replayTapeNodes(const Tape& tape, const std::vector<array>& inputs) {
    std::vector<std::vector<array>> values(tape.nodes.size());
    for (size_t i = 0; i < tape.nodes.size(); ++i) {
        const TapeNode& node = tape.nodes[i];
        switch (node.kind) {
            case TapeNode::Kind::input:
                // at() throws std::out_of_range when fewer inputs are given than the tape uses.
                values[i] = {inputs.at(node.inputPosition)};
                break;
            case TapeNode::Kind::constant:
                values[i] = node.outputs;
                break;
            case TapeNode::Kind::operation: {
                std::vector<array> args;
                args.reserve(node.inputs.size());
                // Inputs come earlier in the list, so their values are already filled in.
                for (const TapeRef& in : node.inputs) args.push_back(values[in.node][in.output]);
                values[i] = nodeOutputs(node, std::move(args));
                break;
            }
        }
    }
    return values;
}

std::vector<array> replayTape(const Tape& tape, const std::vector<array>& inputs) {
    const std::vector<std::vector<array>> values = replayTapeNodes(tape, inputs);
    std::vector<array> outputs;
    for (const TapeRef& out : tape.outputs) outputs.push_back(values[out.node][out.output]);
    return outputs;
}

}  // namespace tensor
