// A bounded store of freed raw-tensor blocks. Reading a layer into fresh memory makes the kernel
// fault in and zero every page first, which costs about as much again as the read itself; the
// layers of one model repeat the same tensor sizes, so a block freed by one layer is handed to the
// same tensor of a later one instead. The store keeps at most a set number of bytes; blocks beyond
// it go back to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace corvane {

class RawTensorBlockRecycler {
public:
    // Keeps freed blocks while they add up to at most `retainedByteLimit` bytes (0 keeps none).
    explicit RawTensorBlockRecycler(std::uint64_t retainedByteLimit);
    // Frees every block still kept.
    ~RawTensorBlockRecycler();
    RawTensorBlockRecycler(const RawTensorBlockRecycler&) = delete;
    RawTensorBlockRecycler& operator=(const RawTensorBlockRecycler&) = delete;

    // A block of exactly `blockBytes` (a multiple of `alignment`) starting on `alignment`: a kept
    // one when there is one of that size, else a new one. Null when memory runs out.
    void* obtain(std::size_t blockBytes, std::size_t alignment);
    // Keeps the block for reuse while within the limit, else frees it. Safe from any thread.
    void give(void* block, std::size_t blockBytes) noexcept;

    std::uint64_t retainedBytes() const;
    // Blocks handed out again instead of newly allocated.
    std::uint64_t reusedBlockCount() const;

private:
    const std::uint64_t retainedByteLimit_;
    mutable std::mutex lock_;
    std::multimap<std::size_t, void*> kept_;
    std::uint64_t retainedBytes_ = 0;
    std::uint64_t reusedBlockCount_ = 0;
};

}  // namespace corvane
