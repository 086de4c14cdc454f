// Caller-owned host buffers handed to the array library without a copy. Once handed over,
// a buffer belongs to the arrays made over it: its release callback runs exactly once, when
// the array library frees the storage, or at once if the buffer never became an array
// (a refused shape, an earlier buffer of the same call failing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

// Gives a caller's buffer back; may run on any thread.
using ReleaseCallback = std::function<void()>;

class PendingReleases {
public:
    explicit PendingReleases(std::vector<ReleaseCallback> callbacks);
    // Runs every callback that no array took.
    ~PendingReleases();
    PendingReleases(const PendingReleases&) = delete;
    PendingReleases& operator=(const PendingReleases&) = delete;

    // An array over `base` without a copy; callback `index` moves into it (the array library
    // runs it right away if it refuses the arguments).
    tensor::array wrap(std::size_t index, void* base, tensor::Shape shape, tensor::Dtype dtype);

private:
    std::vector<ReleaseCallback> callbacks_;
};

// Whether a length can be an axis of an array (0 ... 2^31 - 1).
bool fitsArrayAxis(std::int64_t length);

}  // namespace corvane
