/*
 * Turns the read counters into the figures that reports print. The per-kind counts are summed on
 * demand, since() subtracts an earlier snapshot from a later one and recomputes the rates over
 * that growth, and the encoder writes any snapshot, whole or difference, as a JSON object with the
 * same keys. Each step works on plain values: since() changes neither of its two snapshots, and
 * nothing here takes a lock.
 */
#include "storage/pipeline/ReadPipelineCounters.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

// Clamped at zero, so a time that went down between snapshots counts as no growth: 1.5 now against
// 2.0 before gives 0.0, not -0.5.
double grownSeconds(double now, double before) { return std::max(0.0, now - before); }

}  // namespace

// The names double as the keys under "kinds" in the JSON, so changing one changes what readers of
// that output must look up.
std::string_view readKindName(ReadKind kind) {
    switch (kind) {
        case ReadKind::expert:
            return "expert";
        case ReadKind::dense:
            return "dense";
        case ReadKind::other:
            return "other";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it is
    // then named like the catch-all kind.
    return "other";
}

// Added up from the kinds at each call, so this total cannot drift from its parts, unlike
// directReads, which is stored both per kind and overall.
std::uint64_t ReadPipelineCounters::requests() const {
    std::uint64_t total = 0;
    for (const Kind& k : kinds) total += k.requests;
    return total;
}

std::uint64_t ReadPipelineCounters::bytesLanded() const {
    std::uint64_t total = 0;
    for (const Kind& k : kinds) total += k.bytesLanded;
    return total;
}

ReadPipelineCounters ReadPipelineCounters::since(const ReadPipelineCounters& before) const {
    // Starting from a full copy is what lets peaks, held bytes, sizes and the engine name keep
    // this snapshot's values. A count added to the struct must also be subtracted below, or the
    // difference reports its running total.
    ReadPipelineCounters d = *this;
    for (std::size_t i = 0; i < readKindCount; ++i) {
        d.kinds[i].requests = growthSince(kinds[i].requests, before.kinds[i].requests);
        d.kinds[i].landed = growthSince(kinds[i].landed, before.kinds[i].landed);
        d.kinds[i].bytesRequested = growthSince(kinds[i].bytesRequested, before.kinds[i].bytesRequested);
        d.kinds[i].bytesLanded = growthSince(kinds[i].bytesLanded, before.kinds[i].bytesLanded);
        d.kinds[i].waitSeconds = grownSeconds(kinds[i].waitSeconds, before.kinds[i].waitSeconds);
        d.kinds[i].directReads = growthSince(kinds[i].directReads, before.kinds[i].directReads);
        d.kinds[i].directBytes = growthSince(kinds[i].directBytes, before.kinds[i].directBytes);
        d.kinds[i].cacheDroppedReads = growthSince(kinds[i].cacheDroppedReads, before.kinds[i].cacheDroppedReads);
        d.kinds[i].cacheDroppedBytes = growthSince(kinds[i].cacheDroppedBytes, before.kinds[i].cacheDroppedBytes);
    }
    d.failed = growthSince(failed, before.failed);
    d.cancelled = growthSince(cancelled, before.cancelled);
    d.deviceBytes = growthSince(deviceBytes, before.deviceBytes);
    d.deviceReads = growthSince(deviceReads, before.deviceReads);
    d.directReads = growthSince(directReads, before.directReads);
    d.directBytes = growthSince(directBytes, before.directBytes);
    d.cacheDroppedReads = growthSince(cacheDroppedReads, before.cacheDroppedReads);
    d.cacheDroppedBytes = growthSince(cacheDroppedBytes, before.cacheDroppedBytes);
    d.cachedReads = growthSince(cachedReads, before.cachedReads);
    d.cachedBytes = growthSince(cachedBytes, before.cachedBytes);
    d.evictions = growthSince(evictions, before.evictions);
    d.busySeconds = grownSeconds(busySeconds, before.busySeconds);
    d.overlapSeconds = grownSeconds(overlapSeconds, before.overlapSeconds);
    d.waitSeconds = grownSeconds(waitSeconds, before.waitSeconds);
    d.inFlightSeconds = grownSeconds(inFlightSeconds, before.inFlightSeconds);
    d.readerRunQueueSeconds = grownSeconds(readerRunQueueSeconds, before.readerRunQueueSeconds);
    // Must follow the subtractions, since the copied rates still cover the whole run. With
    // busySeconds going from 10 to 12 and inFlightSeconds from 20 to 28, the mean becomes 8 / 2 =
    // 4 rather than 28 / 12.
    d.deriveWhileBusy();
    return d;
}

// Overwrites both rates from the current totals, so it may be called repeatedly. Without busy time
// they are 0, which keeps infinities and NaN out of the printed figures.
void ReadPipelineCounters::deriveWhileBusy() {
    meanInFlightWhileBusy = busySeconds > 0 ? inFlightSeconds / busySeconds : 0.0;
    bytesPerSecondWhileBusy = busySeconds > 0 ? static_cast<double>(deviceBytes) / busySeconds : 0.0;
}

namespace {

// One body for both JSON types keeps their keys the same. In ordered_json the order of the
// assignments is the order of the output; plain json sorts its keys.
template <typename Json>
void encodeCounters(Json& json, const ReadPipelineCounters& c) {
    json = Json::object();
    json["engine"] = c.engine;
    json["queueDepth"] = c.queueDepth;
    json["arenaBytes"] = c.arenaBytes;
    json["readAheadBytes"] = c.readAheadBytes;
    json["registeredArena"] = c.registeredArena;
    Json kinds = Json::object();
    for (std::size_t i = 0; i < readKindCount; ++i) {
        const auto& k = c.kinds[i];
        // The index is cast back to the enum, so the enumerators must stay numbered from 0 without
        // gaps and readKindCount must match them. Each inner pair starts with a string, which
        // makes the library build an object, not an array.
        kinds[std::string(readKindName(static_cast<ReadKind>(i)))] = {{"requests", k.requests},
                                                                      {"landed", k.landed},
                                                                      {"bytesRequested", k.bytesRequested},
                                                                      {"bytesLanded", k.bytesLanded},
                                                                      {"waitSeconds", k.waitSeconds},
                                                                      {"directReads", k.directReads},
                                                                      {"directBytes", k.directBytes},
                                                                      {"cacheDroppedReads", k.cacheDroppedReads},
                                                                      {"cacheDroppedBytes", k.cacheDroppedBytes}};
    }
    json["kinds"] = std::move(kinds);
    json["failed"] = c.failed;
    json["cancelled"] = c.cancelled;
    json["deviceReads"] = c.deviceReads;
    json["deviceBytes"] = c.deviceBytes;
    json["directReads"] = c.directReads;
    json["directBytes"] = c.directBytes;
    json["cacheDroppedReads"] = c.cacheDroppedReads;
    json["cacheDroppedBytes"] = c.cacheDroppedBytes;
    json["cachedReads"] = c.cachedReads;
    json["cachedBytes"] = c.cachedBytes;
    json["evictions"] = c.evictions;
    json["busySeconds"] = c.busySeconds;
    json["overlapSeconds"] = c.overlapSeconds;
    json["waitSeconds"] = c.waitSeconds;
    json["peakInFlight"] = c.peakInFlight;
    json["inFlightSeconds"] = c.inFlightSeconds;
    json["readerRunQueueSeconds"] = c.readerRunQueueSeconds;
    // Both rates are written as stored, not computed here, so deriveWhileBusy must have run on the
    // snapshot beforehand.
    json["meanInFlightWhileBusy"] = c.meanInFlightWhileBusy;
    json["bytesPerSecondWhileBusy"] = c.bytesPerSecondWhileBusy;
    json["heldBytes"] = c.heldBytes;
    json["peakHeldBytes"] = c.peakHeldBytes;
    json["peakReadAheadHeldBytes"] = c.peakReadAheadHeldBytes;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const ReadPipelineCounters& counters) { encodeCounters(json, counters); }
void to_json(nlohmann::json& json, const ReadPipelineCounters& counters) { encodeCounters(json, counters); }

}  // namespace corvane
