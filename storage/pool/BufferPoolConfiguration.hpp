// BufferPoolConfiguration: the shape of a buffer pool (slot count and size, alignment, cache
// policy, poisoning); its product is the memory budget of one stream of reads.
#pragma once

#include <cstdint>

#include "storage/pool/CachePolicy.hpp"

namespace corvane {

struct BufferPoolConfiguration {
    std::int64_t slotCount = 1;    // at least 1
    std::int64_t slotBytes = 1;    // at least 1
    std::int64_t alignment = 8;    // of every slot (raised to a power of two, and to the page size)
    CachePolicy cachePolicy;       // policy at construction
    bool poisonOnRelease = false;  // fill slots with the poison byte at construction and at every free

    BufferPoolConfiguration() = default;
    BufferPoolConfiguration(std::int64_t slotCount, std::int64_t slotBytes, std::int64_t alignment,
                            CachePolicy cachePolicy, bool poisonOnRelease)
        : slotCount(slotCount),
          slotBytes(slotBytes),
          alignment(alignment),
          cachePolicy(std::move(cachePolicy)),
          poisonOnRelease(poisonOnRelease) {}
    // cacheRegions true selects least-recently-used caching, false no caching.
    BufferPoolConfiguration(std::int64_t slotCount, std::int64_t slotBytes, std::int64_t alignment, bool cacheRegions,
                            bool poisonOnRelease)
        : BufferPoolConfiguration(slotCount, slotBytes, alignment,
                                  cacheRegions ? CachePolicy::leastRecentlyUsed() : CachePolicy::none(),
                                  poisonOnRelease) {}

    // slotCount x slotBytes; throws PagerError case configuration when the product leaves the
    // signed 64-bit range (no such pool could be allocated).
    std::int64_t budgetBytes() const;

    // Distance between slot starts: slotBytes rounded up to the alignment actually used (at least
    // the page size).
    std::int64_t slotStride() const;
    // Bytes of the pool's one allocation: slotCount x slotStride. Throws like budgetBytes.
    std::int64_t allocationBytes() const;

    // Whether the policy is anything but none.
    bool cachesRegions() const;

    friend bool operator==(const BufferPoolConfiguration&, const BufferPoolConfiguration&) = default;
};

}  // namespace corvane
