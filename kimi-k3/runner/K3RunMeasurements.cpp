/*
 * Turns raw counters into the byte, expert and read-ahead parts of a run's telemetry. The
 * functions keep no state. The engine calls them for live values and again at teardown for the
 * final ones, so both have the same shape. The expert and read-ahead parts are built separately
 * and then joined by instrumentation.
 */
#include "kimi-k3/runner/K3RunMeasurements.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace K3RunMeasurements {

ByteAccounting liveBytes(std::uint64_t deterministicBytes, std::uint64_t expertBytes) {
    // 5 and 7 give a total of 12. UINT64_MAX and 1 overflow, so the total stays at UINT64_MAX, and
    // bytesBalanced then returns false.
    return {checkedAdd(deterministicBytes, expertBytes).value_or(UINT64_MAX), deterministicBytes, expertBytes};
}

RunExpertTelemetry expertTelemetry(const K3ExpertPhaseFigures& figures) {
    RunExpertTelemetry expert;
    expert.phaseSeconds = figures.phaseSeconds;
    expert.ioWaitSeconds = figures.ioWaitSeconds;
    expert.bytesRead = figures.expertBytesRead;
    expert.cachePolicy = "no-cache";
    return expert;
}

RunReadAheadTelemetry readAheadTelemetry(const DeterministicReadAheadMetrics& metrics,
                                         std::optional<std::int64_t> nonFreeSlots) {
    RunReadAheadTelemetry readAhead;
    readAhead.depth = metrics.depth;
    readAhead.stagedBytes = metrics.stagedBytes;
    readAhead.peakStagedBytes = metrics.peakStagedBytes;
    readAhead.materialisedStagedBytes = metrics.materialisedStagedBytes;
    readAhead.discardedStagedBytes = metrics.discardedStagedBytes;
    readAhead.outstandingStagedBytes = metrics.outstandingStagedBytes;
    readAhead.prefetchWaitSeconds = metrics.prefetchWaitSeconds;
    readAhead.stageReadSeconds = metrics.stageReadSeconds;
    readAhead.nonFreeSlots = nonFreeSlots;
    return readAhead;
}

std::optional<RunInstrumentationTelemetry> instrumentation(std::optional<RunExpertTelemetry> expert,
                                                           std::optional<RunReadAheadTelemetry> readAhead) {
    // One part is enough for a value; the missing one stays absent inside it.
    if (!expert && !readAhead) return std::nullopt;
    RunInstrumentationTelemetry value;
    value.expert = std::move(expert);
    value.readAhead = readAhead;
    return value;
}

}  // namespace K3RunMeasurements

}  // namespace corvane
