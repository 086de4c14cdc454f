// Where a routed-expert backend hands its timings for phase accounting. Called from whichever
// thread takes a projection's tiles, so implementations must be safe for concurrent calls.
#pragma once

#include <cstdint>

namespace corvane {

class RoutedExpertPhaseObserver {
public:
    virtual ~RoutedExpertPhaseObserver() = default;

    // Wall time of one whole lending of a projection's tiles (forEachLandedGroup), from before the
    // container lookup to its return or failure.
    virtual void recordExpertPhase(std::uint64_t nanoseconds) = 0;
    // Time one tile fetch waited for the tile's bytes, whether or not it succeeded.
    virtual void recordIOWait(std::uint64_t nanoseconds) = 0;
    // Time one dispatch group's evaluation took.
    virtual void recordGatherCompute(std::uint64_t nanoseconds) = 0;
    // One dispatch group was evaluated; called right after recordGatherCompute for that group.
    virtual void recordGatherEvaluation() = 0;
};

}  // namespace corvane
