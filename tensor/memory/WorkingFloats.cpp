/*
 * Owns a float block from one of two sources, chosen by size; values_ points into whichever holds
 * it, and at most one of heap_ and buffer_ is set.
 */
#include "tensor/memory/WorkingFloats.hpp"

#include <cstdint>
#include <new>
#include <utility>

namespace tensor {

WorkingFloats::WorkingFloats(size_t count, size_t allocatorBytes) {
    if (count == 0) return;
    // Rejects counts whose byte size would wrap round to a small number.
    if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    const size_t bytes = count * sizeof(float);
    if (bytes >= allocatorBytes) {
        // Page-aligned, as the allocator aligns every buffer of a page or more.
        buffer_ = allocator::malloc_unplaced(bytes);
        values_ = static_cast<float*>(buffer_.raw_ptr());
        return;
    }
    heap_ = hwy::AllocateAligned<float>(count);
    if (!heap_) throw std::bad_alloc();
    values_ = heap_.get();
}

WorkingFloats::WorkingFloats(WorkingFloats&& other) noexcept
    : heap_(std::move(other.heap_)),
      buffer_(std::exchange(other.buffer_, {})),
      values_(std::exchange(other.values_, nullptr)) {}

WorkingFloats& WorkingFloats::operator=(WorkingFloats&& other) noexcept {
    if (this != &other) {
        // The old buffer is returned before it is overwritten, as Buffer has no destructor to do
        // so; heap_ frees its old block on assignment. Exchanging leaves the source empty, so
        // nothing is freed twice.
        if (buffer_) allocator::free(std::exchange(buffer_, {}));
        heap_ = std::move(other.heap_);
        buffer_ = std::exchange(other.buffer_, {});
        values_ = std::exchange(other.values_, nullptr);
    }
    return *this;
}

WorkingFloats::~WorkingFloats() {
    if (buffer_) allocator::free(std::exchange(buffer_, {}));
}

}  // namespace tensor
