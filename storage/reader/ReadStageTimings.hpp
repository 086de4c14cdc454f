// Where the time of each region's read went, from the moment it was queued to the moment its
// consumer held it, stage by stage: the tool that tells a reader's own waits from the disk's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/stats/LatencyStatistics.hpp"

namespace corvane {

// The moments of one region's way through a tile reader (monotonic nanoseconds; 0 = not reached).
struct ReadStageMoments {
    std::uint64_t queued = 0;       // scheduled, or asked for unscheduled
    std::uint64_t taken = 0;        // the dispatcher took it from the queue
    std::uint64_t slotHeld = 0;     // the dispatcher holds a pool slot for it
    std::uint64_t readStarted = 0;  // a reader thread began the read
    std::uint64_t readEnded = 0;    // the read returned
    std::uint64_t ready = 0;        // the region is ready for its consumer
};

// Samples of every stage, one per delivered region (readerIdle: one per read after a reader's
// first; consumerWake: one per region a consumer was already waiting for).
struct ReadStageSamples {
    std::vector<std::uint64_t> queueWait, slotWait, readerHandOff, disk, publish, consumerWake, readerIdle;

    // Adds the stages of a region delivered at `delivered` to a consumer that began waiting for it
    // at `waitingSince` (0: it did not wait).
    void addDelivery(const ReadStageMoments& moments, std::uint64_t waitingSince, std::uint64_t delivered);
    void clear();
};

// The stages summarised; a stage without samples is absent.
struct ReadStageTimings {
    std::optional<LatencyStatistics> queueWait;      // queued -> taken by the dispatcher (read-ahead window)
    std::optional<LatencyStatistics> slotWait;       // taken -> a pool slot held
    std::optional<LatencyStatistics> readerHandOff;  // slot held -> a reader thread starts the read
    std::optional<LatencyStatistics> disk;           // the positional or decoded read itself
    std::optional<LatencyStatistics> publish;        // read returned -> ready (observer, slot marked ready)
    std::optional<LatencyStatistics> consumerWake;   // ready -> the waiting consumer has it
    std::optional<LatencyStatistics> readerIdle;     // a reader's previous read returned -> its next began

    static ReadStageTimings summarize(const ReadStageSamples& samples);
    friend bool operator==(const ReadStageTimings&, const ReadStageTimings&) = default;
};

// Keys are the field names; absent stages are left out.
void to_json(nlohmann::json& json, const ReadStageTimings& timings);

}  // namespace corvane
