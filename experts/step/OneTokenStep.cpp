/*
 * Measures a token as the difference between two readings of running counters, the first stored by
 * beginToken and the second taken by endToken.
 */
#include "experts/step/OneTokenStep.hpp"

namespace corvane {

void OneTokenStep::beginToken() {
    tokenStart_ = tensor::activity_counts();
    kernelCallsAtStart_ = routed_.kernelCalls();
}

// Resets nothing, so a repeated call gives the total since the same beginToken.
StepTokenCounts OneTokenStep::endToken() const {
    const tensor::ActivityCounts spent = tensor::activity_counts().since(tokenStart_);
    StepTokenCounts counts;
    counts.operations = spent.operations;
    counts.replayedOperations = spent.replayedOperations;
    counts.fusedOperations = spent.fusedOperations;
    counts.replays = spent.replays;
    counts.evaluations = spent.evaluations;
    counts.bufferAllocations = spent.bufferAllocations;
    counts.expertKernelCalls = routed_.kernelCalls() - kernelCallsAtStart_;
    counts.replaySeconds = static_cast<double>(spent.replayNanoseconds) / 1e9;
    return counts;
}

}  // namespace corvane
