// One block of memory that a run's step plans place their intermediate buffers in. Each plan gives
// its buffers fixed offsets from the block's start, and plans run one at a time, so the block is
// as long as the largest plan needs. It grows only while a plan is recorded; a new block has a new
// generation, which tells plans to point their buffers at it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/memory/Allocator.hpp"

namespace tensor {

class StepArena {
public:
    // Alignment of the block and of every offset a plan gives out.
    static constexpr size_t alignment = 64;

    StepArena() = default;
    ~StepArena();
    StepArena(const StepArena&) = delete;
    StepArena& operator=(const StepArena&) = delete;

    // Makes the block at least `bytes` long; a new block keeps nothing of the old one. Throws what
    // the allocator throws when the memory is refused.
    void reserve(size_t bytes);

    char* base() const { return static_cast<char*>(buffer_.raw_ptr()); }
    size_t bytes() const { return bytes_; }
    uint64_t generation() const { return generation_; }

private:
    allocator::Buffer buffer_;
    size_t bytes_ = 0;
    uint64_t generation_ = 0;
};

}  // namespace tensor
