// What the library has done since the process started, for figures per token or per pass: the
// difference of two snapshots. Counted by the evaluator, the allocator and the step plans.
#pragma once

#include <cstdint>

namespace tensor {

struct ActivityCounts {
    uint64_t operations = 0;          // graph nodes evaluated by eval and async_eval
    uint64_t evaluations = 0;         // eval calls that had work to run or to wait for
    uint64_t bufferAllocations = 0;   // buffers handed out by the allocator (placed memory aside)
    uint64_t replays = 0;             // step plans replayed
    uint64_t replayedOperations = 0;  // nodes those replays ran
    uint64_t fusedOperations = 0;     // of those, nodes run inside another's pass (fused)
    uint64_t replayNanoseconds = 0;   // time spent in them

    // The counts from `earlier` to this snapshot.
    ActivityCounts since(const ActivityCounts& earlier) const;
};

ActivityCounts activity_counts();

namespace detail {
void count_operation();
void count_evaluation();
void count_replay(uint64_t operations, uint64_t fused, uint64_t nanoseconds);
}  // namespace detail

}  // namespace tensor
