// A walk of the pool's threads over a stretch of dependent parallel loops posted by one thread (a
// replayed step plan): the workers join the walk once and take each loop's chunks the moment the
// walking thread posts it, meeting it at the loop's end (the barrier between dependent nodes),
// instead of one queued job, its allocation, its lock and its wake-ups per loop. The loops split
// their work exactly as queued jobs do, so results are the same bits.
#pragma once

#include <cstdint>

namespace tensor::detail {

class PoolWalk {
public:
    // Opens a walk for the calling thread's parallel loops until the scope ends. Opens nothing
    // (loops are queued as usual) on a pool thread, with a one-thread pool, on a thread that
    // walks already, or while another thread walks.
    PoolWalk();
    ~PoolWalk();
    PoolWalk(const PoolWalk&) = delete;
    PoolWalk& operator=(const PoolWalk&) = delete;

    bool open() const { return open_; }

private:
    bool open_ = false;
};

// Parallel loops the calling thread has handed to the pool (queued or walked), since it started.
uint64_t parallel_loops_posted();

}  // namespace tensor::detail
