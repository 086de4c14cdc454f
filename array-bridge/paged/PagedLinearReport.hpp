// What a paged MXFP4 linear run measured: the layer's geometry and settings, read counts
// and latency, time the compute thread waited for reads, time spent evaluating and
// copying, the pool's statistics and the memory figures of the array library and process.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "array-bridge/paged/BufferTransferMode.hpp"
#include "storage/pool/BufferPoolStatistics.hpp"
#include "storage/stats/LatencyStatistics.hpp"

namespace corvane {

struct PagedLinearReport {
    std::int64_t tileCount = 0;
    std::int64_t tileRows = 0;
    std::int64_t tileCols = 0;
    std::int64_t totalRows = 0;
    std::int64_t tileBytes = 0;
    std::uint64_t containerBytes = 0;
    std::int64_t slotCount = 0;
    std::int64_t queueDepth = 0;
    std::int64_t readAhead = 0;
    std::int64_t evalEveryK = 0;
    std::int64_t budgetBytes = 0;
    bool noCache = false;
    std::int64_t mlxCacheLimitBytes = 0;
    BufferTransferMode transferMode = BufferTransferMode::adopt;
    std::int64_t readCount = 0;
    std::uint64_t bytesRead = 0;
    std::int64_t shortReadCount = 0;
    std::optional<LatencyStatistics> readLatency;
    double wallSeconds = 0;
    double computeWaitOnIOSeconds = 0;
    double readerWaitOnSlotSeconds = 0;
    double evalSeconds = 0;
    double copySeconds = 0;
    BufferPoolStatistics pool;
    std::int64_t poolPeakBytes = 0;
    std::int64_t mlxPeakBytes = 0;
    std::int64_t mlxActiveBytesAtEnd = 0;
    std::int64_t mlxCacheBytesAtEnd = 0;
    std::optional<std::uint64_t> processResidentBytes;
    std::optional<std::uint64_t> processPeakResidentBytes;

    // bytesRead / wallSeconds / 1e6, or 0 when no time passed.
    double readMegabytesPerSecond() const {
        return wallSeconds > 0 ? static_cast<double>(bytesRead) / wallSeconds / 1e6 : 0;
    }

    bool operator==(const PagedLinearReport&) const = default;
};

// Keys are the field names, in field order; the three optional fields are left out when
// absent and may be missing when decoding, every other key is required.
void to_json(nlohmann::ordered_json& json, const PagedLinearReport& report);
void from_json(const nlohmann::ordered_json& json, PagedLinearReport& report);
void to_json(nlohmann::json& json, const PagedLinearReport& report);
void from_json(const nlohmann::json& json, PagedLinearReport& report);

}  // namespace corvane
