// One pass's phase figures: what a run's phase accounting grew by over the pass, and the run event
// that reports them. The DeepSeek run engines make one at every pass end.
#pragma once

#include <cstdint>
#include <optional>

#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "runs/contract/RunPhaseSummary.hpp"

namespace corvane {

struct PassPhaseRecord {
    DeepSeekV4PhaseMetrics metrics;  // the growth over the pass, with the pass's seconds
    RunPhaseSummary summary;         // one pass of `kind` at `passIndex`, the metrics' terms

    // Absent when the pass cannot be told: no boundary was taken at its start, a count went
    // backwards, or the figures do not add up to the pass.
    static std::optional<PassPhaseRecord> of(const std::optional<DeepSeekV4PhaseMetrics>& boundary,
                                             const DeepSeekV4PhaseMetrics& now, double seconds, RunPassKind kind,
                                             std::int64_t passIndex);
};

}  // namespace corvane
