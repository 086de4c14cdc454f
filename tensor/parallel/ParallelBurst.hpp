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
// A warm burst keeps idle workers looking for a while longer (see kBurstIdleTime), giving their
// processors to any thread that can run between looks: for a stretch whose loops come a few
// hundred microseconds to a couple of milliseconds apart (kernel calls over reads landing from a
// deep queue), where a worker parked between them joins each loop late. Where the stretch itself
// waits on a read at a shallow queue, the pollers delay the reader's wake-up more than they save.
class ParallelBurst {
public:
    enum class Idle { brief, warm };
    explicit ParallelBurst(Idle idle = Idle::brief);
    ~ParallelBurst();
    ParallelBurst(const ParallelBurst&) = delete;
    ParallelBurst& operator=(const ParallelBurst&) = delete;

private:
    Idle idle_;
};

// Bursts open right now, in every thread.
size_t open_parallel_bursts();

}  // namespace tensor::detail
