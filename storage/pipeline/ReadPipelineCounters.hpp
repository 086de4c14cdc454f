// What the read pipeline has done, in one value: requests and bytes per kind of read, the routes
// they took around the page cache, the time the device was busy with the mean number of reads at
// it and the bytes per second it delivered while busy, the time reads ran while no
// consumer waited (under compute) and the consumers' waits, and how the arena was used. Benches
// and instruments print shares of a decode from the difference of two snapshots.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/core/ReadBufferArena.hpp"

namespace corvane {

// What a read is for, for the split of waits and bytes.
enum class ReadKind : std::uint8_t {
    expert,  // routed-expert tiles
    dense,   // dense tensors: layer weights, the head, embedding rows
    other,   // anything else (row pages, state)
};
inline constexpr std::size_t readKindCount = 3;
// "expert", "dense", "other".
std::string_view readKindName(ReadKind kind);

struct ReadPipelineCounters {
    struct Kind {
        std::uint64_t requests = 0;        // submitted
        std::uint64_t landed = 0;          // ended with their bytes
        std::uint64_t bytesRequested = 0;  // of the requests submitted
        std::uint64_t bytesLanded = 0;     // of the requests landed
        double waitSeconds = 0;            // consumers waiting for reads of this kind
        // This kind's device reads and bytes served with O_DIRECT, and those read through the cache
        // and dropped from it afterwards.
        std::uint64_t directReads = 0;
        std::uint64_t directBytes = 0;
        std::uint64_t cacheDroppedReads = 0;
        std::uint64_t cacheDroppedBytes = 0;
        bool operator==(const Kind&) const = default;
    };

    std::array<Kind, readKindCount> kinds{};
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    // Bytes the device transferred, widened reads included; re-reads of evicted reads included.
    std::uint64_t deviceBytes = 0;
    std::uint64_t deviceReads = 0;
    // Routes around the page cache (noCache only): requests and bytes served with O_DIRECT, and
    // those read through the cache and dropped from it afterwards; cached reads otherwise.
    std::uint64_t directReads = 0;
    std::uint64_t directBytes = 0;
    std::uint64_t cacheDroppedReads = 0;
    std::uint64_t cacheDroppedBytes = 0;
    std::uint64_t cachedReads = 0;
    std::uint64_t cachedBytes = 0;
    // Read-ahead that had landed and was read again because a needed read wanted its room.
    std::uint64_t evictions = 0;

    double busySeconds = 0;     // at least one read at the device
    double overlapSeconds = 0;  // reads at the device while no consumer waited
    double waitSeconds = 0;     // at least one consumer waiting
    std::int64_t peakInFlight = 0;
    // Reads at the device integrated over time (read-seconds); over busySeconds it is the mean
    // number of reads at the device while busy.
    double inFlightSeconds = 0;
    // inFlightSeconds / busySeconds and deviceBytes / busySeconds (0 without busy time); derived,
    // kept so that every reader prints the same figures.
    double meanInFlightWhileBusy = 0;
    double bytesPerSecondWhileBusy = 0;
    // Time the devices' own threads (which start the next reads as completions arrive) waited for a
    // core, from the kernel's per-thread figures (0 where it keeps none): next to busySeconds, how
    // much of a busy stretch the device may have run short of reads because they could not run.
    double readerRunQueueSeconds = 0;

    std::int64_t queueDepth = 0;
    std::int64_t arenaBytes = 0;
    std::int64_t readAheadBytes = 0;
    std::int64_t heldBytes = 0;  // now
    std::int64_t peakHeldBytes = 0;
    std::int64_t peakReadAheadHeldBytes = 0;
    std::string engine;            // "io_uring", "threads", ...
    bool registeredArena = false;  // the device took the arena as a registered buffer

    const Kind& kind(ReadKind k) const { return kinds[static_cast<std::size_t>(k)]; }
    Kind& kind(ReadKind k) { return kinds[static_cast<std::size_t>(k)]; }
    std::uint64_t requests() const;
    std::uint64_t bytesLanded() const;

    // The growth since `before` of every count and time (the gauges keep this snapshot's values),
    // the figures while busy taken over that growth.
    ReadPipelineCounters since(const ReadPipelineCounters& before) const;
    // Sets meanInFlightWhileBusy and bytesPerSecondWhileBusy from the integrals.
    void deriveWhileBusy();

    bool operator==(const ReadPipelineCounters&) const = default;
};

// Member names as keys, the kinds under "kinds" by name.
void to_json(nlohmann::ordered_json& json, const ReadPipelineCounters& counters);
void to_json(nlohmann::json& json, const ReadPipelineCounters& counters);

}  // namespace corvane
