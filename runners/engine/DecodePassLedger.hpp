// What a one-token decode run has produced so far, as the DeepSeek engines keep it on their decode
// thread: the generated ids, each pass's seconds, the last pass's logits, the bytes read when the
// last pass and the prefill completed, and the thermal trail; with the figures of a telemetry value
// derived from them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"

namespace corvane {

class DecodePassLedger {
public:
    // A completed pass: its seconds, and the bytes read so far when `snapshot` balances (else none);
    // the prefill's are kept as the prefill bytes.
    void recordPass(double seconds, const std::optional<DeepSeekV4ReadAccountingSnapshot>& snapshot, bool isPrefill);
    // The pass's id and logits; returns the id's index among the generated ids.
    std::int64_t recordToken(std::int64_t tokenID, const std::vector<float>& logits);
    // Appends a change of thermal state at `seconds` in `phase`; unknown reads `currentState` (when
    // given) first.
    void recordThermal(ThermalStateName state, const std::string& phase, double seconds,
                       const std::function<ThermalStateName()>& currentState);

    // The decode figures and the byte accounting of a telemetry value taken at `telemetry.elapsed`:
    // prefill and decode seconds, decode tokens and their rate, the bytes read (reported when
    // `snapshot` balances), their rate, and the bytes per decode token since the prefill.
    void fillTelemetry(RunTelemetry& telemetry, const std::optional<DeepSeekV4ReadAccountingSnapshot>& snapshot) const;

    const std::vector<std::int64_t>& tokenIDs() const { return tokenIDs_; }
    const std::vector<double>& passSeconds() const { return passSeconds_; }
    const std::vector<float>& lastLogits() const { return lastLogits_; }
    const std::vector<ThermalTransition>& thermalTrail() const { return thermalTrail_; }

private:
    std::vector<std::int64_t> tokenIDs_;
    std::vector<double> passSeconds_;
    std::vector<float> lastLogits_;
    std::vector<ThermalTransition> thermalTrail_;
    std::optional<ByteAccounting> completedTokenBytes_;
    std::optional<ByteAccounting> prefillBytes_;
};

// The process sample's fields of a telemetry value: the declared budget, the footprint and `peak`,
// resident and available bytes, the tensor allocator's counters, the thermal state and low power.
void fillProcessTelemetry(RunTelemetry& telemetry, const HarnessTelemetry& sample, std::uint64_t declaredBudgetBytes,
                          std::uint64_t peakFootprintBytes);

}  // namespace corvane
