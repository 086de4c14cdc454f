// TileReaderStatistics: running totals of a tile reader (reads, bytes, failures, slot waits,
// latency summary) and, for uncached readers, which route served the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/stats/LatencyStatistics.hpp"

namespace corvane {

// How the reads of an uncached reader reached the disk. A read counts as direct only when every
// one of its bytes bypassed the page cache (O_DIRECT); every other read went through the ordinary
// descriptor and had its range dropped from the cache afterwards (POSIX_FADV_DONTNEED).
struct UncachedReadRoutes {
    std::int64_t directReadCount = 0;
    std::uint64_t directBytes = 0;  // saturating
    std::int64_t cacheDroppedReadCount = 0;
    std::uint64_t cacheDroppedBytes = 0;  // saturating

    friend bool operator==(const UncachedReadRoutes&, const UncachedReadRoutes&) = default;
};

// Adds b's counts to a's; counts and bytes stop at their largest values.
void addUncachedRoutes(UncachedReadRoutes& a, const UncachedReadRoutes& b);

struct TileReaderStatistics {
    std::int64_t readCount = 0;                    // successful reads
    std::uint64_t bytesRead = 0;                   // region bytes delivered into slots, saturating
    bool byteCountOverflowed = false;              // bytesRead or storedBytesRead saturated; stays set
    std::int64_t shortReadCount = 0;               // reads that met the end of the file early
    std::int64_t errorCount = 0;                   // failures recorded against entries
    std::optional<std::string> firstError;         // text of the first recorded failure
    std::optional<LatencyStatistics> latency;      // filled only in snapshots
    double slotWaitSeconds = 0;                    // dispatcher time spent waiting for pool slots
    std::optional<std::uint64_t> storedBytesRead;  // on-disk bytes of decoded reads, saturating
    // Present for readers opened with noCache; absent otherwise.
    std::optional<UncachedReadRoutes> uncachedRoutes;

    // Counts one successful read of `length` region bytes, `storedBytes` of which came from disk
    // for a decoded read. Both totals saturate at 2^64 - 1 and share byteCountOverflowed: once it
    // is set, both read the maximum for good.
    void recordRead(std::uint64_t length, std::optional<std::uint64_t> storedBytes);

    // Counts one failure; the first one's text becomes firstError.
    void recordError(const std::string& text);

    friend bool operator==(const TileReaderStatistics&, const TileReaderStatistics&) = default;
};

// Keys are the field names; absent optionals are left out.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UncachedReadRoutes, directReadCount, directBytes, cacheDroppedReadCount,
                                   cacheDroppedBytes)
void to_json(nlohmann::json& json, const TileReaderStatistics& statistics);
void from_json(const nlohmann::json& json, TileReaderStatistics& statistics);

}  // namespace corvane
