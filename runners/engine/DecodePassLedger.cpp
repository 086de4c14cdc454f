/*
 * Collects a run's passes, tokens and thermal changes as they happen, then works out telemetry
 * from them. The record calls only store; the rates and per-token figures are computed when
 * telemetry is filled. The first recorded pass is taken as the prefill for timing, while the
 * prefill's bytes follow the flag passed with the pass. Process and allocator memory figures are
 * filled by a separate function that needs no ledger.
 */
#include "runners/engine/DecodePassLedger.hpp"

#include <numeric>

#include "tensor/memory/Allocator.hpp"

namespace corvane {

namespace {

// Gives no figures at all when the snapshot is missing or does not balance, so partial counts are
// not reported.
std::optional<ByteAccounting> balancedBytes(const std::optional<DeepSeekV4ReadAccountingSnapshot>& snapshot) {
    if (!snapshot || !snapshot->isBalanced()) return std::nullopt;
    return ByteAccounting{snapshot->totalBytesRead, snapshot->deterministicBytesRead, snapshot->expertBytesRead};
}

}  // namespace

void DecodePassLedger::recordPass(double seconds, const std::optional<DeepSeekV4ReadAccountingSnapshot>& snapshot,
                                  bool isPrefill) {
    passSeconds_.push_back(seconds);
    // Replaced even when the new snapshot gives nothing, so an older pass's bytes do not stand in
    // for this one.
    completedTokenBytes_ = balancedBytes(snapshot);
    if (isPrefill) prefillBytes_ = completedTokenBytes_;
}

std::int64_t DecodePassLedger::recordToken(std::int64_t tokenID, const std::vector<float>& logits) {
    tokenIDs_.push_back(tokenID);
    lastLogits_ = logits;
    // The returned index is zero-based: the first token gives 0.
    return static_cast<std::int64_t>(tokenIDs_.size()) - 1;
}

void DecodePassLedger::recordThermal(ThermalStateName state, const std::string& phase, double seconds,
                                     const std::function<ThermalStateName()>& currentState) {
    if (state == ThermalStateName::unknown && currentState) state = currentState();
    // Only a change of state adds an entry; the same state in a new phase is dropped, and the
    // earlier phase and time stay.
    if (!thermalTrail_.empty() && thermalTrail_.back().state == state) return;
    thermalTrail_.push_back({state, seconds, phase});
}

// The caller must set the elapsed time beforehand, as the byte rate divides by it. Optional
// figures that cannot be worked out are left as they were in the telemetry passed in.
void DecodePassLedger::fillTelemetry(RunTelemetry& t,
                                     const std::optional<DeepSeekV4ReadAccountingSnapshot>& snapshot) const {
    const std::size_t generated = tokenIDs_.size();
    const std::int64_t decodeTokens = generated == 0 ? 0 : static_cast<std::int64_t>(generated - 1);
    const double decodeSeconds =
        passSeconds_.size() < 2 ? 0.0 : std::accumulate(passSeconds_.begin() + 1, passSeconds_.end(), 0.0);
    if (!passSeconds_.empty()) t.prefillSeconds = passSeconds_.front();
    t.decodeSeconds = decodeSeconds;
    t.decodeTokensCompleted = decodeTokens;
    if (generated > 1 && decodeSeconds > 0) t.tokensPerSecond = static_cast<double>(decodeTokens) / decodeSeconds;

    const std::optional<ByteAccounting> bytes = balancedBytes(snapshot);
    t.bytes = bytes.value_or(ByteAccounting{0, std::nullopt, std::nullopt});
    // Tells a total of 0 that was measured from the 0 put in when no balanced snapshot exists.
    t.byteAccountingReported = bytes.has_value();
    if (bytes && t.elapsed > 0) t.bytesPerSecond = static_cast<double>(t.bytes.totalBytesRead) / t.elapsed;
    t.completedTokenBytes = completedTokenBytes_;
    t.prefillBytes = prefillBytes_;
    if (generated >= 2 && completedTokenBytes_ && prefillBytes_) {
        if (const auto delta = completedTokenBytes_->delta(*prefillBytes_)) {
            // Bytes after the prefill are shared among the decode tokens, rounding down: 1,000 at
            // the prefill, 1,600 at the last pass and four tokens give 600 / 3 = 200. Having at
            // least two tokens keeps the divisor above 0.
            t.bytesPerToken = delta->totalBytesRead / static_cast<std::uint64_t>(decodeTokens);
        }
    }
}

void fillProcessTelemetry(RunTelemetry& t, const HarnessTelemetry& sample, std::uint64_t declaredBudgetBytes,
                          std::uint64_t peakFootprintBytes) {
    t.declaredBudgetBytes = declaredBudgetBytes;
    t.footprintBytes = sample.footprintBytes;
    t.peakFootprintBytes = peakFootprintBytes;
    t.residentBytes = sample.residentBytes;
    t.availableBytes = sample.availableBytes;
    // The allocator's figures are read at the moment of this call, not taken from the sample.
    t.mlxActiveBytes = static_cast<std::uint64_t>(tensor::get_active_memory());
    t.mlxCacheBytes = static_cast<std::uint64_t>(tensor::get_cache_memory());
    t.mlxPeakBytes = static_cast<std::uint64_t>(tensor::get_peak_memory());
    // A raw value with no matching name is reported as unknown.
    t.thermalState = thermalStateNameFromRawValue(sample.thermalState).value_or(ThermalStateName::unknown);
    t.lowPowerMode = sample.lowPowerModeEnabled;
}

}  // namespace corvane
