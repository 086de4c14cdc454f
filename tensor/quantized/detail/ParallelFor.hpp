// Per-item loops of the kernels in this folder over the library's thread pool.
#pragma once

#include <cstdint>
#include <functional>

#include "tensor/parallel/ThreadPool.hpp"

namespace tensor::detail {

// Runs task(i) for every i in [0, count); each i is one unit of scheduled work.
inline void parallelFor(int64_t count, const std::function<void(int64_t)>& task) {
    if (count <= 0) return;
    parallel_for(static_cast<size_t>(count), 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) task(static_cast<int64_t>(i));
    });
}

// Runs task(i) for every i in [0, count), each i handed to the next free thread.
inline void parallelForEach(int64_t count, const std::function<void(int64_t)>& task) {
    if (count <= 0) return;
    parallel_for_each(static_cast<size_t>(count), [&](size_t i) { task(static_cast<int64_t>(i)); });
}

// Threads that take part in a loop, the caller included.
inline int parallelism() { return static_cast<int>(parallel_thread_count()); }

}  // namespace tensor::detail
