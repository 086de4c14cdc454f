// The kernels' own thread pool and its parallel-for.
#pragma once

#include <cstddef>
#include <functional>

namespace tensor {

// Runs body(begin, end) over [0, count) split into chunks of at least `grain`
// items, on the pool's threads and the calling thread, and returns when all chunks
// are done. Runs inline when the range is small or when called from a pool thread.
// The first exception thrown by a chunk is rethrown here (other chunks still run).
void parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

// Runs body(i) for every i in [0, count), handing the items out one at a time to
// whichever thread is free, so threads that run fast take more items and the loop ends
// within about one item of its last thread. Meant for items of some tens of microseconds
// or more; inline under the same conditions as parallel_for, and errors likewise.
void parallel_for_each(size_t count, const std::function<void(size_t)>& body);

// Number of threads that parallel_for uses (pool threads + the caller).
size_t parallel_thread_count();

}  // namespace tensor
