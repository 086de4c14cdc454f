/*
 * Keeps returned blocks in a map keyed by exact size and hands them out again, with one mutex
 * guarding the map and both counters.
 */
#include "model-weights/deterministic/RawTensorBlockRecycler.hpp"

#include <cstdlib>

namespace corvane {

RawTensorBlockRecycler::RawTensorBlockRecycler(std::uint64_t retainedByteLimit)
    : retainedByteLimit_(retainedByteLimit) {}

RawTensorBlockRecycler::~RawTensorBlockRecycler() {
    for (const auto& [bytes, block] : kept_) std::free(block);
}

// Size is the only key, so a block given back must already have the alignment that later callers
// of that size ask for. A reused block still holds its old bytes. New memory is allocated outside
// the lock.
void* RawTensorBlockRecycler::obtain(std::size_t blockBytes, std::size_t alignment) {
    {
        std::lock_guard lock(lock_);
        const auto found = kept_.find(blockBytes);
        if (found != kept_.end()) {
            void* block = found->second;
            kept_.erase(found);
            retainedBytes_ -= blockBytes;
            ++reusedBlockCount_;
            return block;
        }
    }
    return std::aligned_alloc(alignment, blockBytes);
}

void RawTensorBlockRecycler::give(void* block, std::size_t blockBytes) noexcept {
    if (block == nullptr) return;
    {
        std::lock_guard lock(lock_);
        // Subtracting avoids the wrap that adding the two sizes could cause. With a limit of 10000
        // and 8192 retained, 1808 remain, so a 4096-byte block is freed.
        if (blockBytes <= retainedByteLimit_ - retainedBytes_) {  // retained never exceeds the limit
            try {
                // The insertion can throw, so the byte count is raised only after it succeeded.
                kept_.emplace(blockBytes, block);
                retainedBytes_ += blockBytes;
                return;
            } catch (...) {
                // No room to note it: give it back to the system below.
            }
        }
    }
    std::free(block);
}

std::uint64_t RawTensorBlockRecycler::retainedBytes() const {
    std::lock_guard lock(lock_);
    return retainedBytes_;
}

std::uint64_t RawTensorBlockRecycler::reusedBlockCount() const {
    std::lock_guard lock(lock_);
    return reusedBlockCount_;
}

}  // namespace corvane
