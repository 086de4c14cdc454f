// The step a run decodes each token with (each of the four models holds one): its dense stages
// (the graph between two host decisions, a layer half say) recorded at their first use and
// replayed after with every intermediate buffer at a fixed place in the run's one arena
// (tensor::StepPlans); its routed halves on the run's RoutedExpertStep over expert tiles in place
// (a prompt's blocks run on the same kind of step, one of their own); and each token's cost
// counted: graph nodes evaluated the ordinary way, nodes replayed, blocking evaluations, buffers
// allocated, expert kernel calls and the replays' time. Use from the run's decode thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "experts/step/RoutedExpertStep.hpp"
#include "tensor/core/Activity.hpp"
#include "tensor/step/StepPlans.hpp"

namespace corvane {

// What one token (or any stretch between begin and end) cost the step.
struct StepTokenCounts {
    std::uint64_t operations = 0;          // graph nodes evaluated the ordinary way
    std::uint64_t replayedOperations = 0;  // nodes the replayed plans ran
    std::uint64_t fusedOperations = 0;     // of those, run inside a fused element-wise pass
    std::uint64_t replays = 0;             // stages replayed
    std::uint64_t evaluations = 0;         // blocking evaluations (host syncs)
    std::uint64_t bufferAllocations = 0;   // tensor buffers taken from the allocator
    std::int64_t expertKernelCalls = 0;    // grouped expert products
    double replaySeconds = 0;              // time inside the replays

    friend bool operator==(const StepTokenCounts&, const StepTokenCounts&) = default;
};

class OneTokenStep {
public:
    OneTokenStep() = default;
    OneTokenStep(const OneTokenStep&) = delete;
    OneTokenStep& operator=(const OneTokenStep&) = delete;

    // `fun`'s outputs for `inputs` through the plan of (stage, input layouts): recorded at the
    // first call with those layouts and replayed after (see tensor::StepPlans). `fun` must reach
    // every array through its inputs: weights come in as inputs, never captured.
    std::vector<tensor::array> stage(std::string_view name, const tensor::TracedFunction& fun,
                                     const std::vector<tensor::array>& inputs) {
        return plans_.run(name, fun, inputs);
    }

    RoutedExpertStep& routed() { return routed_; }

    // Starts counting a token; endToken gives what it cost since.
    void beginToken();
    StepTokenCounts endToken() const;

    // The run's arena: what its plans place their buffers in (a working-set term of the memory
    // plan), and the plans recorded so far.
    std::size_t arenaBytes() const { return plans_.arenaBytes(); }
    std::size_t planCount() const { return plans_.planCount(); }
    std::size_t fallbackCount() const { return plans_.fallbackCount(); }

private:
    tensor::StepPlans plans_;
    RoutedExpertStep routed_;
    tensor::ActivityCounts tokenStart_;
    std::int64_t kernelCallsAtStart_ = 0;
};

}  // namespace corvane
