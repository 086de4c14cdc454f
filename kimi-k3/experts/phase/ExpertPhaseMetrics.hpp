// The account of the routed-expert phase of a K3 run: gathers, dispatches and reads, bytes
// requested and read, how the phase's wall time splits into read waits, gather computation and the
// rest, fetch concurrency, pool back-pressure and fill, and one split per layer. A plain snapshot
// with derived values, a JSON form and a one-line "[expert]" summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runs/contract/RunnerCapabilities.hpp"
#include "storage/pipeline/UncachedReadRoutes.hpp"

namespace corvane {

// How the account names the backend's read granularity: "per-tile" or "per-expert-contiguous".
std::string_view expertReadGranularityText(ExpertFetchGranularity granularity);

struct ExpertPhaseMetrics {
    // The account of one layer.
    struct LayerSplit {
        std::int64_t layer = 0;
        double phaseSeconds = 0;
        double ioWaitSeconds = 0;
        double gatherComputeSeconds = 0;
        std::int64_t dispatchCount = 0;
        std::int64_t readCount = 0;
        std::uint64_t bytesRequested = 0;

        // phaseSeconds - ioWaitSeconds - gatherComputeSeconds; not written to JSON.
        double unattributedSeconds() const { return phaseSeconds - ioWaitSeconds - gatherComputeSeconds; }

        friend bool operator==(const LayerSplit&, const LayerSplit&) = default;
    };

    // The backend's fetch granularity as its raw text.
    std::string granularity = std::string(expertReadGranularityText(ExpertFetchGranularity::perExpert));
    std::int64_t queueDepth = 0;
    std::int64_t readAhead = 0;
    std::int64_t expertsPerDispatch = 1;
    std::int64_t prefetchExpertsAhead = 0;
    std::int64_t poolSlotCount = 0;
    std::int64_t poolSlotBytes = 0;
    std::int64_t poolBudgetBytes = 0;
    std::int64_t gatherCallCount = 0;
    std::int64_t dispatchCount = 0;
    std::int64_t expertReadCount = 0;
    std::uint64_t expertBytesRequested = 0;
    std::uint64_t expertBytesRead = 0;
    bool byteAccountingOverflowed = false;
    std::int64_t readErrorCount = 0;
    double phaseSeconds = 0;   // the gathers' time and the time submitting reads ahead of them
    double ioWaitSeconds = 0;  // waiting for expert reads, and submitting reads ahead of the gathers
    double gatherComputeSeconds = 0;
    bool timingAccountingOverflowed = false;
    double fetchBusySeconds = 0;
    double backpressureStallSeconds = 0;
    std::int64_t backpressureStallCount = 0;
    std::int64_t poolPeakInUseSlots = 0;
    std::int64_t poolPeakInUseBytes = 0;
    std::vector<std::string> poolFaults;
    std::vector<LayerSplit> perLayer;
    // Only for readers that keep the bytes out of the page cache: how many reads bypassed it
    // (O_DIRECT) and how many went through it and had their range dropped afterwards. Written under
    // "uncachedReads" with "uncachedReadPath" beside it, and left out when absent.
    std::optional<UncachedReadRoutes> uncachedReads;

    // Derived values: every denominator that is not positive gives 0.
    double unattributedSeconds() const;  // unclamped, may be negative
    double ioWaitFraction() const;
    double gatherComputeFraction() const;
    double fetchConcurrency() const;
    double ioWaitBytesPerSecond() const;
    double poolOccupancyFraction() const;

    // "[expert] 1.0 s phase = ... ; pool 3/14 slots (1.5 MiB)".
    std::string summaryLine() const;

    friend bool operator==(const ExpertPhaseMetrics&, const ExpertPhaseMetrics&) = default;
};

// The 26 stored keys, the six derived ones and, when present, the uncached routes. Throws
// JSONEncodingError for a time that is not finite.
void to_json(nlohmann::json& json, const ExpertPhaseMetrics& metrics);
void to_json(nlohmann::json& json, const ExpertPhaseMetrics::LayerSplit& split);

}  // namespace corvane
