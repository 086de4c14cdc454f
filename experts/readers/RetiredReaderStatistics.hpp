// The running totals of tile readers that have been closed, so that a run's read accounting
// survives the readers it evicted: bytes (saturating, with a sticky overflow flag), reads, short
// reads, failures, the first failure's text, slot waits and every latency sample.
#pragma once

#include "platform/numbers/CheckedMath.hpp"
#include "storage/reader/TileReaderStatistics.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct RetiredReaderStatistics {
    std::uint64_t bytesRead = 0;  // stops at 2^64 - 1
    bool byteCountOverflowed = false;
    std::int64_t readCount = 0;  // counts stop at 2^63 - 1
    std::int64_t shortReadCount = 0;
    std::int64_t errorCount = 0;
    std::optional<std::string> firstError;
    double slotWaitSeconds = 0;
    std::vector<std::uint64_t> latencySamples;  // nanoseconds, in folding order
    SaturatingSum latencySum;                   // of latencySamples

    // Adds one closed reader's statistics and latency samples.
    void fold(const TileReaderStatistics& statistics, const std::vector<std::uint64_t>& samples);

    bool operator==(const RetiredReaderStatistics&) const = default;
};

}  // namespace corvane
