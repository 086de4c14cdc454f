// The records that carry a K3 run's measurements across its teardown: what the teardown found and
// did (teardown record), the figures frozen just before the weight source and the expert backend go
// (terminal runtime), the run's peak footprint, and the rules they share: the saturating live byte
// snapshot and the instrumentation parts of a telemetry value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/pinned/PinnedTierMetrics.hpp"
#include "experts/readahead/DeterministicReadAheadMetrics.hpp"
#include "runners/peak/RunPeak.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "runs/memory/ReadAheadPairSchedule.hpp"

namespace corvane {

struct K3TeardownRecord {
    bool sourceShutDown = false;
    bool expertBackendShutDown = false;
    bool scopeReleased = false;
    bool scopeWasHeld = false;
    std::uint64_t outstandingStagedBytes = 0;
    bool readAheadAccountingBalanced = true;
    std::uint64_t mlxCacheBytesAfterClear = 0;
    bool deterministicWorkingSetReleased = true;
    bool expertWorkingSetReleased = true;
    bool decodeWorkersStopped = false;

    bool operator==(const K3TeardownRecord&) const = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(K3TeardownRecord, sourceShutDown, expertBackendShutDown, scopeReleased, scopeWasHeld,
                                   outstandingStagedBytes, readAheadAccountingBalanced, mlxCacheBytesAfterClear,
                                   deterministicWorkingSetReleased, expertWorkingSetReleased, decodeWorkersStopped)

// The expert backend's phase figures that a run reads.
struct K3ExpertPhaseFigures {
    double phaseSeconds = 0;
    double ioWaitSeconds = 0;
    double gatherComputeSeconds = 0;
    bool timingAccountingOverflowed = false;
    std::int64_t gatherCallCount = 0;
    std::int64_t expertReadCount = 0;
    std::uint64_t expertBytesRead = 0;
    bool operator==(const K3ExpertPhaseFigures&) const = default;
};

struct K3TerminalRuntime {
    ByteAccounting bytes;
    std::int64_t expertReadCount = 0;
    std::int64_t gatherCount = 0;
    std::int64_t expertPoolBudgetBytes = 0;
    DeterministicReadAheadMetrics deterministicReadAhead;
    std::vector<std::int64_t> readAheadSkippedLayers;
    PinnedTierMetrics pinnedTier;
    std::optional<RunInstrumentationTelemetry> instrumentation;
    bool operator==(const K3TerminalRuntime&) const = default;
};

namespace K3RunMeasurements {

// Both parts kept; the total saturates at 2^64 - 1.
ByteAccounting liveBytes(std::uint64_t deterministicBytes, std::uint64_t expertBytes);
// The expert part of a telemetry value: the run reads its experts through the pipeline, which keeps
// no cache, so the policy is "no-cache" and no expert is pinned or hit.
RunExpertTelemetry expertTelemetry(const K3ExpertPhaseFigures& figures);
// The read-ahead part; `nonFreeSlots` absent in a live value.
RunReadAheadTelemetry readAheadTelemetry(const DeterministicReadAheadMetrics& metrics,
                                         std::optional<std::int64_t> nonFreeSlots);
// Absent without either part.
std::optional<RunInstrumentationTelemetry> instrumentation(std::optional<RunExpertTelemetry> expert,
                                                           std::optional<RunReadAheadTelemetry> readAhead);

}  // namespace K3RunMeasurements

}  // namespace corvane
