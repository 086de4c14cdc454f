// The phase figures of a decode run's passes: the phase accounting's metrics when a pass starts, and
// at its end the pass's record, kept as the prefill's or as the next decode pass's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "experts/accounting/PassPhaseRecord.hpp"

namespace corvane {

class PassPhaseTrail {
public:
    // The accounting's metrics now (absent without an accounting).
    void markPassStart(const std::optional<DeepSeekV4PhaseMetrics>& now) { boundary_ = now; }
    // The pass since its start, ended `seconds` after it began; absent (and nothing kept) without
    // metrics at both ends or when they do not add up. The start's mark is used once.
    std::optional<PassPhaseRecord> closePass(const std::optional<DeepSeekV4PhaseMetrics>& now, double seconds,
                                             bool isPrefill);

    const std::optional<DeepSeekV4PhaseMetrics>& prefill() const { return prefill_; }
    const std::vector<DeepSeekV4PhaseMetrics>& decode() const { return decode_; }

private:
    std::optional<DeepSeekV4PhaseMetrics> boundary_;
    std::optional<DeepSeekV4PhaseMetrics> prefill_;
    std::vector<DeepSeekV4PhaseMetrics> decode_;
};

}  // namespace corvane
