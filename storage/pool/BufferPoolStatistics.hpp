// BufferPoolStatistics and SlotCensus: what a buffer pool reports about its slots, peaks,
// waits and cache behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

// Number of slots in each state.
struct SlotCensus {
    std::int64_t free = 0;
    std::int64_t filling = 0;
    std::int64_t ready = 0;
    std::int64_t leased = 0;
    std::int64_t cached = 0;

    std::int64_t inUse() const { return filling + ready + leased; }
    std::int64_t total() const { return free + filling + ready + leased + cached; }

    friend bool operator==(const SlotCensus&, const SlotCensus&) = default;
};

struct BufferPoolStatistics {
    std::int64_t slotCount = 0;
    std::int64_t slotBytes = 0;
    std::int64_t budgetBytes = 0;
    SlotCensus census;
    std::int64_t peakInUseSlots = 0;
    std::int64_t peakLeasedSlots = 0;
    std::int64_t peakCachedSlots = 0;
    std::int64_t peakInUseBytes = 0;
    std::int64_t acquireCount = 0;
    std::int64_t blockedAcquireCount = 0;
    double blockedSeconds = 0;
    bool blockedTimeOverflowed = false;
    std::int64_t cacheHitCount = 0;
    std::int64_t cacheMissCount = 0;
    std::int64_t cacheEvictionCount = 0;
    std::int64_t cacheAdmissionCount = 0;
    std::int64_t cacheRejectedAdmissionCount = 0;
    std::string cachePolicyName;
    std::vector<std::string> faults;

    // hits / (hits + misses), 0 when there were neither.
    double cacheHitRate() const;
    // The pool never had more slots in use than it owns.
    bool stayedWithinSlots() const { return slotCount >= peakInUseSlots; }

    friend bool operator==(const BufferPoolStatistics&, const BufferPoolStatistics&) = default;
};

// Keys are the field names ("free" ... "cached"; "slotCount" ... "faults", census nested).
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SlotCensus, free, filling, ready, leased, cached)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BufferPoolStatistics, slotCount, slotBytes, budgetBytes, census, peakInUseSlots,
                                   peakLeasedSlots, peakCachedSlots, peakInUseBytes, acquireCount, blockedAcquireCount,
                                   blockedSeconds, blockedTimeOverflowed, cacheHitCount, cacheMissCount,
                                   cacheEvictionCount, cacheAdmissionCount, cacheRejectedAdmissionCount,
                                   cachePolicyName, faults)

}  // namespace corvane
