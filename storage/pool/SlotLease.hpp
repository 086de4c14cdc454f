// SlotLease: a counted hold on one leased pool slot, shared by all its holders. Holders add
// themselves with retain() and leave with release(); destroying the handle releases nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "storage/pool/BufferSlot.hpp"
#include "storage/pool/RegionDescriptor.hpp"

namespace corvane {

class BufferPool;

class SlotLease {
public:
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;

    // A lease whose slot is still held under it when the last handle goes can never be given back:
    // the pool records that in its faults so that the leak shows in its statistics.
    ~SlotLease();

    BufferSlot& slot() const noexcept { return *slot_; }
    const RegionDescriptor& region() const noexcept { return region_; }  // the region when leased
    const std::shared_ptr<BufferPool>& pool() const noexcept { return pool_; }

    // The region's bytes at the slot's base address.
    std::span<std::byte> bytes() const noexcept {
        return {slot_->baseAddress(), static_cast<std::size_t>(region_.length)};
    }

    // One more holder (BufferPool::retain).
    void retain();
    // One holder leaves (BufferPool::release); errors are thrown.
    void releaseOrThrow();
    // One holder leaves; safe from any thread, never throws: an error's text goes to the pool's faults.
    void release() noexcept;

private:
    friend class BufferPool;

    SlotLease(std::shared_ptr<BufferPool> pool, BufferSlot& slot, RegionDescriptor region, std::uint64_t epoch);

    std::shared_ptr<BufferPool> pool_;
    BufferSlot* slot_;
    RegionDescriptor region_;
    std::uint64_t epoch_;
};

}  // namespace corvane
