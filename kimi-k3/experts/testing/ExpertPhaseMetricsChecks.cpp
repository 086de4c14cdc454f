/*
 * Checks an expert phase account against itself, in three independent predicates over time, bytes
 * and per-layer sums. An account whose relevant overflow flag is set fails at once, since its
 * totals can't be compared.
 */
#include "kimi-k3/experts/testing/ExpertPhaseMetricsChecks.hpp"

#include <cmath>
#include <optional>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

constexpr double tolerance = 0.000001;

}  // namespace

bool timingIsConsistent(const ExpertPhaseMetrics& m) {
    if (m.timingAccountingOverflowed) return false;
    // Only the lower bound carries the tolerance: an unattributed time of -0.0000005 passes and
    // -0.000002 fails, while a positive remainder is accepted at any size. A NaN fails every
    // comparison.
    return m.ioWaitSeconds >= 0 && m.gatherComputeSeconds >= 0 && m.unattributedSeconds() >= -tolerance;
}

bool byteAccountingBalances(const ExpertPhaseMetrics& m) {
    return !m.byteAccountingOverflowed && m.expertBytesRequested == m.expertBytesRead;
}

bool perLayerMatchesTotals(const ExpertPhaseMetrics& m) {
    if (m.byteAccountingOverflowed) return false;
    double phase = 0, ioWait = 0, compute = 0;
    std::optional<std::int64_t> dispatches = 0, reads = 0;
    std::optional<std::uint64_t> bytes = 0;
    for (const auto& split : m.perLayer) {
        phase += split.phaseSeconds;
        ioWait += split.ioWaitSeconds;
        compute += split.gatherComputeSeconds;
        dispatches = checkedAdd(dispatches, split.dispatchCount);
        reads = checkedAdd(reads, split.readCount);
        bytes = checkedAdd(bytes, split.bytesRequested);
    }
    // Seconds are compared within the tolerance because summing doubles rounds; counts and bytes
    // must match exactly. An empty optional never equals a total, so a sum without a value fails.
    return std::abs(phase - m.phaseSeconds) < tolerance && std::abs(ioWait - m.ioWaitSeconds) < tolerance &&
           std::abs(compute - m.gatherComputeSeconds) < tolerance && dispatches == m.dispatchCount &&
           reads == m.expertReadCount && bytes && *bytes == m.expertBytesRequested;
}

}  // namespace corvane
