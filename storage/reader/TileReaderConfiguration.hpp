// TileReaderConfiguration: reader threads, read-ahead window, cache bypass and slot wait limit
// of one tile reader.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

struct TileReaderConfiguration {
    std::int64_t queueDepth = 1;  // reader threads, 1 ... 8
    // The dispatcher takes a non-urgent region only while fewer entries than this are in flight
    // (dispatched, read or failed, and not yet collected by a consumer); at least 1.
    std::int64_t readAhead = 1;
    // Keep the file's pages out of the page cache: requests that meet the file's direct-I/O
    // alignment bypass it, every other request drops its range from it afterwards.
    bool noCache = false;
    // Passed to BufferPool::acquire; absent waits without limit.
    std::optional<double> slotAcquireTimeout;
    // Keep a sample of every stage of every read (TileReader::stageTimings): for measuring.
    bool recordStageTimings = false;

    static constexpr std::int64_t maximumQueueDepth = 8;

    // Throws PagerError case configuration: "queueDepth <n> is outside 1...8", else
    // "readAhead must be at least 1".
    void validate() const;

    friend bool operator==(const TileReaderConfiguration&, const TileReaderConfiguration&) = default;
};

}  // namespace corvane
