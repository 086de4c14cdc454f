// Stretches in which parallel loops follow each other closely: the pool's idle workers poll for
// the next loop only inside one, and park at once outside every one.
#pragma once

#include <cstddef>

namespace tensor::detail {

// Marks a stretch in which parallel loops follow each other closely (a blocking evaluation):
// while one is open anywhere, an idle pool worker polls briefly for the next loop before it
// parks; with none open, idle workers park at once, so a thread that waits for a read or does
// other work between evaluations costs no polling core.
//
// Idle workers poll no longer than that, even in a stretch whose loops follow reads landing from a
// deep queue: looking on for longer between yields held the processors that the device's
// completions and the reader needed, and the reads landed later by more than the workers' earlier
// start saved; a parked worker is woken in one system call with the others a loop needs (see
// Parking).
class ParallelBurst {
public:
    ParallelBurst();
    ~ParallelBurst();
    ParallelBurst(const ParallelBurst&) = delete;
    ParallelBurst& operator=(const ParallelBurst&) = delete;
};

// Bursts open right now, in every thread.
size_t open_parallel_bursts();

}  // namespace tensor::detail
