// A fixed number of equally sized, 16 KiB-aligned staging slots for the stored bytes of
// coded reads, allocated at once. A read takes one slot, waiting while none is free.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

class CodedStagingPool {
public:
    // The most staging one chunk can need: its largest frame, alignment and a chunk-sized output area.
    static constexpr std::uint64_t minimumSlotBytes = 262672;

    // Throws CodedDecodeError::Configuration for no slots or slots below minimumSlotBytes.
    CodedStagingPool(std::int64_t slotCount, std::uint64_t slotBytes);
    CodedStagingPool(const CodedStagingPool&) = delete;
    CodedStagingPool& operator=(const CodedStagingPool&) = delete;

    // Waits until a slot is free and takes the most recently freed one.
    std::int64_t acquire();
    // Gives a held slot back and wakes one waiter. Throws std::logic_error for a slot that is
    // not held, which would otherwise hand one slot to two readers.
    void release(std::int64_t slot);

    std::uint8_t* slotMemory(std::int64_t slot) const;
    std::int64_t slotCount() const noexcept { return static_cast<std::int64_t>(buffers_.size()); }
    std::uint64_t slotBytes() const noexcept { return slotBytes_; }
    std::uint64_t totalBytes() const noexcept { return buffers_.size() * slotBytes_; }
    std::int64_t freeSlots() const;

private:
    std::uint64_t slotBytes_;
    std::vector<AlignedBuffer> buffers_;
    mutable std::mutex monitor_;
    std::condition_variable released_;
    std::vector<std::int64_t> free_;  // a stack: the most recently freed slot on top
    std::vector<bool> held_;
};

// Holds one staging slot for a scope and gives it back on every way out.
class StagingSlotHold {
public:
    explicit StagingSlotHold(CodedStagingPool& pool) : pool_(pool) {}
    ~StagingSlotHold() {
        if (slot_ >= 0) pool_.release(slot_);
    }
    StagingSlotHold(const StagingSlotHold&) = delete;
    StagingSlotHold& operator=(const StagingSlotHold&) = delete;

    // The slot's memory, acquiring the slot on first use.
    std::uint8_t* memory() {
        if (slot_ < 0) slot_ = pool_.acquire();
        return pool_.slotMemory(slot_);
    }
    bool held() const noexcept { return slot_ >= 0; }

private:
    CodedStagingPool& pool_;
    std::int64_t slot_ = -1;
};

}  // namespace corvane
