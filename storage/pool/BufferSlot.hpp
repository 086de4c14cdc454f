// BufferSlot: one fixed, aligned host buffer of a buffer pool (a stretch of the pool's memory).
// Its bookkeeping (state, holders, region, cache stamp) belongs to the pool and changes only under
// the pool's lock; its bytes are written by the one producer that acquired it and afterwards only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "storage/pool/RegionDescriptor.hpp"
#include "storage/pool/SlotState.hpp"

namespace corvane {

class BufferPool;

class BufferSlot {
public:
    BufferSlot(const BufferSlot&) = delete;
    BufferSlot& operator=(const BufferSlot&) = delete;

    std::int64_t index() const noexcept { return index_; }        // 0 ... slotCount - 1
    std::int64_t capacity() const noexcept { return capacity_; }  // the pool's slotBytes

    std::byte* baseAddress() const noexcept { return base_; }

    // The whole capacity.
    std::span<std::byte> bytes() const noexcept { return {base_, static_cast<std::size_t>(capacity_)}; }

    // A sub-range; throws std::out_of_range unless 0 <= offset, 0 <= count, offset + count <= capacity.
    std::span<std::byte> bytes(std::int64_t offset, std::int64_t count) const;

private:
    friend class BufferPool;

    BufferSlot(std::int64_t index, std::int64_t capacity, std::byte* base)
        : index_(index), capacity_(capacity), base_(base) {}

    std::int64_t index_;
    std::int64_t capacity_;
    std::byte* base_;

    // Guarded by the pool's monitor.
    SlotState state_ = SlotState::free;
    std::int64_t refcount_ = 0;
    std::optional<RegionDescriptor> region_;
    std::uint64_t cacheSequence_ = 0;
    std::uint64_t leaseEpoch_ = 0;  // advances each time the slot becomes leased
};

// A slot's state and holder count read under the pool's lock.
struct SlotSnapshot {
    SlotState state = SlotState::free;
    std::int64_t refcount = 0;
    friend bool operator==(const SlotSnapshot&, const SlotSnapshot&) = default;
};

}  // namespace corvane
