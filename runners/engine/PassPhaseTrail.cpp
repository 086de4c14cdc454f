/*
 * Turns the metrics marked at a pass's start and those at its end into one record, and keeps its
 * figures.
 */
#include "runners/engine/PassPhaseTrail.hpp"

#include <utility>

namespace corvane {

std::optional<PassPhaseRecord> PassPhaseTrail::closePass(const std::optional<DeepSeekV4PhaseMetrics>& now,
                                                         double seconds, bool isPrefill) {
    const std::optional<DeepSeekV4PhaseMetrics> boundary = std::exchange(boundary_, std::nullopt);
    if (!now) return std::nullopt;
    // Prefill is pass 0 and decode passes count from 1: with two kept, the next is 3. A rejected
    // pass leaves its number to the next.
    std::optional<PassPhaseRecord> record =
        PassPhaseRecord::of(boundary, *now, seconds, isPrefill ? RunPassKind::prefill : RunPassKind::decode,
                            isPrefill ? 0 : static_cast<std::int64_t>(decode_.size()) + 1);
    if (!record) return std::nullopt;
    if (isPrefill) {
        prefill_ = record->metrics;
    } else {
        decode_.push_back(record->metrics);
    }
    return record;
}

}  // namespace corvane
