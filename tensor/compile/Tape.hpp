// The recorded form of a traced function: its graph as a list of nodes in depth-first
// post-order from the outputs (trace inputs and constants are leaves), simplified the way
// exported and compiled functions are: equal 0-D constants merged, Copy and StopGradient
// bypassed, duplicate operations merged, unused nodes dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tensor/core/Array.hpp"

namespace tensor {

// One output of one tape node.
struct TapeRef {
    size_t node = 0;
    uint32_t output = 0;
    friend bool operator==(const TapeRef&, const TapeRef&) = default;
};

struct TapeNode {
    enum class Kind { input, constant, operation };
    Kind kind = Kind::operation;
    // Every output of the node, in output order (one for leaves). For operations these
    // are the traced arrays: their primitive, shapes and dtypes.
    std::vector<array> outputs;
    std::vector<TapeRef> inputs;  // operations only
    size_t inputPosition = 0;     // trace inputs: position among the function's inputs
    // Index of the output through which the walk first reached the node.
    uint32_t firstReached = 0;
};

struct Tape {
    std::vector<TapeNode> nodes;
    std::vector<TapeRef> outputs;
};

using TracedFunction = std::function<std::vector<array>(const std::vector<array>&)>;

struct InputDescriptor {
    Shape shape;
    Dtype dtype = float32;
    friend bool operator==(const InputDescriptor&, const InputDescriptor&) = default;
};

// Placeholders for the descriptors, the function called on them with evaluation
// forbidden on this thread, and the tape of what it recorded.
struct Trace {
    std::vector<array> placeholders;
    std::vector<array> outputs;
    Tape tape;
};

Trace traceFunction(const TracedFunction& fun, const std::vector<InputDescriptor>& inputs);

// Walks and simplifies the graph of `outputs` whose trace inputs are `placeholders`.
Tape buildTape(const std::vector<array>& placeholders, const std::vector<array>& outputs);

// An operation node's outputs as fresh arrays over `args`, sharing its primitive.
std::vector<array> nodeOutputs(const TapeNode& node, std::vector<array> args);
// Every node's arrays as a fresh lazy graph over `inputs` (same shapes and dtypes as the
// trace; nothing evaluated), indexed as the tape's nodes, sharing the recorded primitives and
// constants.
std::vector<std::vector<array>> replayTapeNodes(const Tape& tape, const std::vector<array>& inputs);
// The tape's outputs of that graph.
std::vector<array> replayTape(const Tape& tape, const std::vector<array>& inputs);

}  // namespace tensor
