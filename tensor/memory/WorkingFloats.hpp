// Working floats of one product or task, their values unspecified until written: a heap block
// (aligned as Highway's allocator aligns), or, from a stated size on, a buffer of the array
// allocator given back to its cache when the floats go, so that the next product of that size
// reuses pages already faulted in instead of the system mapping and faulting in fresh ones at every
// call (the cache's limit prices what it keeps).
#pragma once

#include <cstddef>

#include <hwy/aligned_allocator.h>

#include "tensor/memory/Allocator.hpp"

namespace tensor {

class WorkingFloats {
public:
    WorkingFloats() = default;
    // `count` floats (none for 0), from the allocator when they take `allocatorBytes` or more.
    // Throws std::bad_alloc, or the allocator's error.
    WorkingFloats(size_t count, size_t allocatorBytes);
    WorkingFloats(WorkingFloats&& other) noexcept;
    WorkingFloats& operator=(WorkingFloats&& other) noexcept;
    WorkingFloats(const WorkingFloats&) = delete;
    WorkingFloats& operator=(const WorkingFloats&) = delete;
    ~WorkingFloats();

    float* data() const { return values_; }
    explicit operator bool() const { return values_ != nullptr; }

private:
    hwy::AlignedFreeUniquePtr<float[]> heap_;
    allocator::Buffer buffer_;
    float* values_ = nullptr;
};

}  // namespace tensor
