// Where the time of one K3 pass went: the starting point taken before the pass, the ten named terms
// built from the expert backend's phase figures, the read-ahead metrics, the model's per-layer
// timings and the coded pass record, the checks that drop a summary whose accounting cannot be
// trusted, and the "[k3 phase]" log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "experts/coded/CodedRunRecord.hpp"
#include "experts/readahead/DeterministicReadAheadMetrics.hpp"
#include "kimi-k3/runner/K3RunMeasurements.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"
#include "runs/contract/RunPhaseSummary.hpp"
#include "storage/pipeline/ReadActivityMeter.hpp"

namespace corvane {

struct K3PassStart {
    double phaseSeconds = 0;
    double ioWaitSeconds = 0;
    double gatherComputeSeconds = 0;
    std::int64_t gatherCallCount = 0;
    std::int64_t expertReadCount = 0;
    double serialReadSeconds = 0;
    double prefetchWaitSeconds = 0;
    double stageReadSeconds = 0;
    bool accountingOverflowed = false;
    // The run's read activity so far, when it is metered.
    std::optional<ReadActivityMeter::Totals> readActivity;
    bool operator==(const K3PassStart&) const = default;

    static K3PassStart of(const K3ExpertPhaseFigures& experts, const DeterministicReadAheadMetrics& readAhead,
                          std::optional<ReadActivityMeter::Totals> readActivity = std::nullopt);
};

// The model's per-layer timings of the pass just run.
struct K3PassLayerTimes {
    std::vector<double> layerSeconds;
    std::vector<double> reclaimSeconds;
    std::vector<double> attentionBarrierSeconds;
};

// The pass's summary, or absent when its accounting overflowed, its seconds are not a finite number
// above 0, a term is below -1e-6 or not finite, a count went backwards, or the terms do not fit the
// pass. With the read activity now (and at the start), two terms beside the pass say how long a
// read was in flight (readBusy) and how long reads ran while the decode thread computed
// (readComputeOverlap).
std::optional<RunPhaseSummary> k3PassSummary(
    const K3PassStart& start, const K3ExpertPhaseFigures& experts, const DeterministicReadAheadMetrics& readAhead,
    const K3PassLayerTimes& layers, std::int64_t passIndex, const std::optional<CodedRunRecord::Pass>& coded,
    double passSeconds, const std::optional<ReadActivityMeter::Totals>& readActivity = std::nullopt);

// "[k3 phase] prefill pass = 0.20 s deterministicRead + ... + 0.50 s other; beside: stagedRead 0.30 s, ..."
std::string k3PhaseLine(const RunPhaseSummary& summary);

}  // namespace corvane
