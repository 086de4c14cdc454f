/*
 * Replaces the block only for a larger request, allocating first so that a throw leaves the arena
 * unchanged.
 */
#include "tensor/step/StepArena.hpp"

namespace tensor {

StepArena::~StepArena() { allocator::free(buffer_); }

void StepArena::reserve(size_t bytes) {
    if (bytes <= bytes_) return;
    allocator::Buffer grown = allocator::malloc(bytes);
    allocator::free(buffer_);
    buffer_ = grown;
    bytes_ = bytes;
    ++generation_;
}

}  // namespace tensor
