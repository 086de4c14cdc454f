// A process-wide set of worker threads that runs the iterations of a loop in parallel
// (the calling thread takes part). Nested calls, and calls made while another thread's loop
// is running, run their iterations on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

namespace tensor::detail {

// Runs task(i) for every i in [0, count) and returns when all have finished. The first
// exception thrown by a task is rethrown here after the others have stopped.
void parallelFor(int64_t count, const std::function<void(int64_t)>& task);

// Threads that take part in a loop, the caller included.
int parallelism();

}  // namespace tensor::detail
