// How the uncached reads of a run reached the disk: counts and bytes of the reads that bypassed the
// page cache (O_DIRECT) and of those read through it and dropped from it after.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace corvane {

// A read counts as direct only when every one of its bytes bypassed the page cache (O_DIRECT); every
// other read went through the ordinary descriptor and had its range dropped from the cache afterwards
// (POSIX_FADV_DONTNEED).
struct UncachedReadRoutes {
    std::int64_t directReadCount = 0;
    std::uint64_t directBytes = 0;  // saturating
    std::int64_t cacheDroppedReadCount = 0;
    std::uint64_t cacheDroppedBytes = 0;  // saturating

    friend bool operator==(const UncachedReadRoutes&, const UncachedReadRoutes&) = default;
};

// Adds b's counts to a's; counts and bytes stop at their largest values.
void addUncachedRoutes(UncachedReadRoutes& a, const UncachedReadRoutes& b);

// Keys are the field names.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UncachedReadRoutes, directReadCount, directBytes, cacheDroppedReadCount,
                                   cacheDroppedBytes)

}  // namespace corvane
