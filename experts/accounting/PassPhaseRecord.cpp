/*
 * Turns two phase snapshots into one pass's record by subtracting them, stating the pass's
 * duration and checking the result, and gives nothing if a step fails.
 */
#include "experts/accounting/PassPhaseRecord.hpp"

namespace corvane {

std::optional<PassPhaseRecord> PassPhaseRecord::of(const std::optional<DeepSeekV4PhaseMetrics>& boundary,
                                                   const DeepSeekV4PhaseMetrics& now, double seconds, RunPassKind kind,
                                                   std::int64_t passIndex) {
    if (!boundary) return std::nullopt;
    std::optional<DeepSeekV4PhaseMetrics> delta = now.subtracting(*boundary);
    if (!delta) return std::nullopt;
    // Must come before isConsistent(), which compares the attributed time with the stated pass;
    // the terms below are also taken after it.
    delta->passSeconds = seconds;
    if (!delta->isConsistent()) return std::nullopt;
    PassPhaseRecord record;
    record.metrics = *delta;
    record.summary.passKind = kind;
    record.summary.passIndex = passIndex;
    record.summary.passCount = 1;
    record.summary.passSeconds = seconds;
    record.summary.terms = delta->runPhaseTerms();
    return record;
}

}  // namespace corvane
