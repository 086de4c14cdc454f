/*
 * Hands out preallocated buffers by index and blocks when none is left. acquire pops an index and
 * marks it held; release checks that mark, clears it and pushes the index back before waking a
 * waiter. One mutex guards the free stack and the marks, while the buffers stay fixed after
 * construction and are read without it.
 */
#include "weight-coding/decode/CodedStagingPool.hpp"

#include <stdexcept>
#include <string>

#include "weight-coding/decode/CodedDecodeError.hpp"

namespace corvane {

namespace {
constexpr std::int64_t slotAlignment = 16384;
}

CodedStagingPool::CodedStagingPool(std::int64_t slotCount, std::uint64_t slotBytes) : slotBytes_(slotBytes) {
    if (slotCount < 1) throw CodedDecodeError::configuration("a staging pool needs at least one slot");
    if (slotBytes < minimumSlotBytes) {
        throw CodedDecodeError::configuration("a " + std::to_string(slotBytes) +
                                              "-byte staging slot is below the 262672 B one chunk can need");
    }
    // The size is cast to a signed 64-bit count below, where a larger value would not fit.
    if (slotBytes > static_cast<std::uint64_t>(INT64_MAX)) {
        throw CodedDecodeError::configuration("a " + std::to_string(slotBytes) +
                                              "-byte staging slot cannot be allocated");
    }
    buffers_.reserve(static_cast<std::size_t>(slotCount));
    for (std::int64_t i = 0; i < slotCount; ++i) {
        buffers_.emplace_back(static_cast<std::int64_t>(slotBytes), slotAlignment);
    }
    // Room for each slot is reserved now, so the push in release never has to allocate.
    free_.reserve(buffers_.size());
    for (std::int64_t i = slotCount - 1; i >= 0; --i) free_.push_back(i);  // slot 0 on top
    held_.assign(buffers_.size(), false);
}

std::int64_t CodedStagingPool::acquire() {
    std::unique_lock lock(monitor_);
    // The predicate is tested again after each wake-up, as another thread may have taken the slot
    // first.
    released_.wait(lock, [this] { return !free_.empty(); });
    const std::int64_t slot = free_.back();
    free_.pop_back();
    held_[static_cast<std::size_t>(slot)] = true;
    return slot;
}

void CodedStagingPool::release(std::int64_t slot) {
    {
        std::lock_guard lock(monitor_);
        if (slot < 0 || slot >= slotCount() || !held_[static_cast<std::size_t>(slot)]) {
            throw std::logic_error("staging slot " + std::to_string(slot) + " is not held");
        }
        held_[static_cast<std::size_t>(slot)] = false;
        free_.push_back(slot);
    }
    released_.notify_one();
}

// An index out of range throws from at(), but a slot nobody holds is not detected.
std::uint8_t* CodedStagingPool::slotMemory(std::int64_t slot) const {
    return reinterpret_cast<std::uint8_t*>(buffers_.at(static_cast<std::size_t>(slot)).pointer());
}

std::int64_t CodedStagingPool::freeSlots() const {
    std::lock_guard lock(monitor_);
    return static_cast<std::int64_t>(free_.size());
}

}  // namespace corvane
