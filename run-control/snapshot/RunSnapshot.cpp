/*
 * Folds phases, telemetry and flow samples into the snapshot's fields and computes figures from
 * them on demand. The apply overloads overwrite the latest phase and telemetry, and from them
 * update the ladder, stalls, cache strip, read-ahead accounting and flow history. The const
 * methods read these fields without caching, so a figure reflects the updates applied so far.
 * Several build on currentGenerationStage or decodeTokensCompleted, so a change to either reaches
 * the prefill estimate, the replay progress or the bytes per token. The free functions at the end
 * need only the value passed to them.
 */
#include "run-control/snapshot/RunSnapshot.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

bool movesLadder(const RunPhase& phase) {
    if (phase.generationStage == RunGenerationStage::prefill || phase.generationStage == RunGenerationStage::decode) {
        return true;
    }
    // The name is a second way to qualify, so a phase without a generation stage can still move
    // the ladder. The prefix includes the space: "decode 3" matches, a bare "decode" does not.
    return phase.name == "prefill" || phase.name.starts_with("decode ");
}

bool isFiniteAndPositive(double value) { return std::isfinite(value) && value > 0; }
bool isFiniteAndNotNegative(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

void RunSnapshot::apply(const RunPhase& newPhase) {
    phase = newPhase;
    // The phase is already stored here, so a missing or non-finite fraction leaves the ladder as
    // it was but not the phase. The finite test also keeps NaN out of the integer cast below.
    if (!movesLadder(newPhase) || ladder.empty() || !newPhase.fraction || !std::isfinite(*newPhase.fraction)) return;
    const double fraction = std::clamp(*newPhase.fraction, 0.0, 1.0);
    const auto cells = static_cast<std::int64_t>(ladder.size());
    // With 10 cells and a fraction of 0.25, 2.5 rounds to 3: cells 0 to 2 are done, cell 3 is
    // computing and the rest are pending. At 1.0 the index equals the cell count, so all cells are
    // done and none is computing.
    const auto computing = std::clamp(static_cast<std::int64_t>(std::round(fraction * static_cast<double>(cells))),
                                      std::int64_t{0}, cells);
    for (std::int64_t index = 0; index < cells; ++index) {
        auto& cell = ladder[static_cast<std::size_t>(index)];
        cell.status = index < computing    ? LayerCell::Status::done
                      : index == computing ? LayerCell::Status::computing
                                           : LayerCell::Status::pending;
    }
}

void RunSnapshot::apply(const RunTelemetry& newTelemetry) {
    telemetry = newTelemetry;
    if (!newTelemetry.instrumentation) return;
    const auto& instrumentation = *newTelemetry.instrumentation;
    if (const auto& expert = instrumentation.expert) {
        stalls = StallAccounting::fromExpertTelemetry(*expert);
        cache = CacheStrip{expert->cachePolicy,
                           expert->cacheHits,
                           expert->cacheMisses,
                           expert->cacheEvictions,
                           expert->cacheRejectedAdmissions,
                           expert->pinnedExpertCount};
    }
    if (instrumentation.readAhead) readAhead = *instrumentation.readAhead;
}

bool RunSnapshot::apply(const RunPayloadFlowSample& sample) {
    auto entry = FlowSample::fromPayloadFlow(sample);
    if (!entry) return false;
    // Sequences must rise strictly, so a repeated or late sample is dropped. If the newest entry
    // has no sequence there is nothing to compare, and the sample is accepted.
    if (!flow.empty() && flow.back().sequence && *flow.back().sequence >= sample.sequence) return false;
    appendFlow(std::move(*entry));
    return true;
}

void RunSnapshot::appendFlow(FlowSample sample) {
    const std::size_t before = flow.size();
    flow.push_back(std::move(sample));
    if (before >= flowHistoryLimit) {
        // The count is taken before the push. With 120 entries before it, 120 - 119 = 1 is erased
        // and 120 remain; a longer history, say 130, loses 11 and is also cut to 120.
        flow.erase(flow.begin(), flow.begin() + static_cast<std::ptrdiff_t>(before - (flowHistoryLimit - 1)));
    }
}

std::optional<RunGenerationStage> RunSnapshot::currentGenerationStage() const {
    // While the run is live the phase's stage takes precedence over the telemetry's; once it is
    // not, the order is reversed. Either source fills in when the preferred one has no stage.
    if (state.isLive()) {
        if (phase && phase->generationStage) return phase->generationStage;
        return telemetry ? telemetry->generationStage : std::nullopt;
    }
    if (telemetry && telemetry->generationStage) return telemetry->generationStage;
    return phase ? phase->generationStage : std::nullopt;
}

bool RunSnapshot::isPrefilling() const {
    if (!state.isLive()) return false;
    // A known stage decides alone, even against the phase name; the name counts only when neither
    // source gives a stage.
    if (const auto stage = currentGenerationStage()) return *stage == RunGenerationStage::prefill;
    return phase && phase->name == "prefill";
}

std::optional<RunReplayProgress> RunSnapshot::replayProgress() const {
    if (!state.isLive() || !phase || currentGenerationStage() != RunGenerationStage::prefill) return std::nullopt;
    return phase->replay;
}

std::int64_t RunSnapshot::decodeTokensCompleted() const {
    // A negative reported count is treated as absent, and the recorded tokens are counted instead,
    // leaving out prefill tokens.
    if (telemetry && telemetry->decodeTokensCompleted && *telemetry->decodeTokensCompleted >= 0) {
        return *telemetry->decodeTokensCompleted;
    }
    return static_cast<std::int64_t>(
        std::count_if(tokens.begin(), tokens.end(), [](const TokenEvent& token) { return !token.isPrefillToken; }));
}

std::optional<double> RunSnapshot::decodeTokensPerSecond() const {
    // A reported rate of zero is accepted and returned as it is; only a missing, negative or
    // non-finite one leads to the token intervals.
    if (telemetry && telemetry->tokensPerSecond && isFiniteAndNotNegative(*telemetry->tokensPerSecond)) {
        return telemetry->tokensPerSecond;
    }
    // An interval that is negative or not finite tells nothing about the rate: it is left out of
    // both the count and the seconds, so it cannot inflate the rate.
    std::int64_t count = 0;
    double seconds = 0;
    for (const auto& token : tokens) {
        if (token.isPrefillToken || !isFiniteAndNotNegative(token.secondsSincePreviousToken)) continue;
        ++count;
        seconds += token.secondsSincePreviousToken;
    }
    // Intervals of 0.5, 0.5 and 1.0 seconds give 3 / 2.0 = 1.5 tokens per second. Zero intervals
    // are counted, so the sum can still be zero and must be tested before dividing.
    if (count > 0 && seconds > 0) return static_cast<double>(count) / seconds;
    return std::nullopt;
}

std::optional<std::uint64_t> RunSnapshot::bytesPerDecodeToken() const {
    if (!telemetry || !telemetry->isByteAccountingReported()) return std::nullopt;
    const std::int64_t decoded = decodeTokensCompleted();
    // This comes before the reported figure is used, so even that is withheld until a token has
    // been decoded. It also guards the division and the unsigned cast below.
    if (decoded <= 0) return std::nullopt;
    if (telemetry->bytesPerToken) return telemetry->bytesPerToken;
    if (!telemetry->completedTokenBytes || !telemetry->prefillBytes) return std::nullopt;
    const auto decodeBytes = telemetry->completedTokenBytes->delta(*telemetry->prefillBytes);
    if (!decodeBytes) return std::nullopt;
    // Prefill bytes are taken out first, then the integer division drops the remainder: 1000
    // decode bytes over 3 tokens give 333.
    return decodeBytes->totalBytesRead / static_cast<std::uint64_t>(decoded);
}

std::optional<ByteAccounting> RunSnapshot::currentTokenBytes() const {
    if (!state.isLive() || !telemetry || !telemetry->isByteAccountingReported()) return std::nullopt;
    // The bytes of the token in progress are the running count less the count at the last
    // completed token. Without that mark, the whole count is used only while neither the token
    // list nor the summary holds a token.
    if (telemetry->completedTokenBytes) return telemetry->bytes.delta(*telemetry->completedTokenBytes);
    const bool summaryHasTokens = summary && !summary->tokenIDs.empty();
    if (tokens.empty() && !summaryHasTokens) return telemetry->bytes;
    return std::nullopt;
}

std::optional<double> RunSnapshot::estimatedPrefillRemainingSeconds() const {
    if (currentGenerationStage() != RunGenerationStage::prefill || replayProgress()) return std::nullopt;
    if (phase && phase->promptPass && phase->promptPass->of > 1) return std::nullopt;
    if (ladder.empty()) return std::nullopt;
    const std::int64_t done = completedLayerCount(ladder);
    const auto total = static_cast<std::int64_t>(ladder.size());
    // At least two finished layers are required before extrapolating, and a full ladder has
    // nothing left to estimate.
    if (done < 2 || done >= total) return std::nullopt;
    if (!telemetry || !isFiniteAndPositive(telemetry->elapsed)) return std::nullopt;
    // Assumes the remaining layers take the average time so far: 10 of 40 layers done in 20
    // seconds is 2 seconds each, so 60 seconds remain.
    const double estimate = telemetry->elapsed / static_cast<double>(done) * static_cast<double>(total - done);
    if (!isFiniteAndPositive(estimate)) return std::nullopt;
    return estimate;
}

std::optional<RunPhaseSummary> RunSnapshot::prefillPassSummary() const {
    for (const auto& summary : phaseSummaries) {
        // The first prefill summary wins and later ones are ignored, whereas decode summaries are
        // merged into one.
        if (summary.passKind == RunPassKind::prefill) return summary;
    }
    return std::nullopt;
}

std::optional<RunPhaseSummary> RunSnapshot::decodePassSummary() const {
    std::vector<RunPhaseSummary> decodes;
    std::copy_if(phaseSummaries.begin(), phaseSummaries.end(), std::back_inserter(decodes),
                 [](const RunPhaseSummary& summary) { return summary.passKind == RunPassKind::decode; });
    return RunPhaseSummary::merged(decodes);
}

std::vector<RunPhaseSummary> RunSnapshot::passSummaries() const {
    std::vector<RunPhaseSummary> summaries;
    if (auto prefill = prefillPassSummary()) summaries.push_back(std::move(*prefill));
    if (auto decode = decodePassSummary()) summaries.push_back(std::move(*decode));
    return summaries;
}

namespace {

// Whether a split byte count's two parts fail to add up to its total (a sum that overflows fails).
bool splitDisagrees(const ByteAccounting& bytes) {
    // Both parts are dereferenced unchecked, so callers must test hasSplit first.
    std::uint64_t sum = 0;
    return __builtin_add_overflow(*bytes.deterministicBytesRead, *bytes.expertBytesRead, &sum) ||
           sum != bytes.totalBytesRead;
}

bool hasSplit(const ByteAccounting& bytes) { return bytes.deterministicBytesRead && bytes.expertBytesRead; }

}  // namespace

// Failures are looked for in a fixed order: byte splits, read-ahead, then the accepted depth. The
// first one found supplies the reason.
MetricEvidenceStatus RunSnapshot::accountingCheck() const {
    MetricEvidenceStatus result = MetricEvidenceStatus::notReported();
    if (telemetry && telemetry->isByteAccountingReported()) {
        if (hasSplit(telemetry->bytes) && splitDisagrees(telemetry->bytes)) {
            return MetricEvidenceStatus::failed(accountingSplitMismatchReason);
        }
        if (telemetry->completedTokenBytes && hasSplit(*telemetry->completedTokenBytes)) {
            if (splitDisagrees(*telemetry->completedTokenBytes)) {
                return MetricEvidenceStatus::failed(accountingSplitMismatchReason);
            }
            // Only a matching split of the completed-token bytes earns valid; a matching split of
            // the running count merely avoids failure.
            result = MetricEvidenceStatus::valid();
        }
    }
    auto readAheadStatus = readAheadCheck();
    // Only a read-ahead failure is passed on. Its not-reported status does not lower a valid byte
    // result.
    if (std::holds_alternative<MetricEvidenceStatus::Failed>(readAheadStatus.value)) return readAheadStatus;
    // Without an acceptance the depth cannot be checked, so a valid result gathered above is given
    // up as not reported.
    if (!acceptance) return MetricEvidenceStatus::notReported();
    const auto depth = acceptance->effectiveKnobs.deterministicReadAheadLayers;
    if (depth && (*depth < 0 || *depth > 1)) return MetricEvidenceStatus::failed(readAheadDepthReason);
    return result;
}

MetricEvidenceStatus RunSnapshot::readAheadCheck() const {
    if (!readAhead) return MetricEvidenceStatus::notReported();
    std::uint64_t settled = 0;
    // Staged bytes must be fully accounted for: 60 materialised, 30 discarded and 10 outstanding
    // match 100 staged. An overflowing sum fails instead of wrapping round to a chance match.
    if (__builtin_add_overflow(readAhead->materialisedStagedBytes, readAhead->discardedStagedBytes, &settled) ||
        __builtin_add_overflow(settled, readAhead->outstandingStagedBytes, &settled) ||
        settled != readAhead->stagedBytes) {
        return MetricEvidenceStatus::failed(readAheadIdentityReason);
    }
    // Matching sums alone are not enough for valid; the slot census must be present and zero.
    if (!readAhead->nonFreeSlots) return MetricEvidenceStatus::notReported();
    if (*readAhead->nonFreeSlots == 0) return MetricEvidenceStatus::valid();
    return MetricEvidenceStatus::failed("final slot census has " + std::to_string(*readAhead->nonFreeSlots) +
                                        " slots that are not free");
}

std::int64_t completedLayerCount(const std::vector<LayerCell>& ladder) {
    return static_cast<std::int64_t>(std::count_if(
        ladder.begin(), ladder.end(), [](const LayerCell& cell) { return cell.status == LayerCell::Status::done; }));
}

std::optional<double> overlapFraction(const ReadAheadAccounting& readAhead) {
    if (!isFiniteAndPositive(readAhead.stageReadSeconds) || !isFiniteAndNotNegative(readAhead.prefetchWaitSeconds)) {
        return std::nullopt;
    }
    // Waiting 1 second on 4 seconds of reading gives 0.75. A wait longer than the read would go
    // negative and is held at 0.
    return std::max(0.0, 1.0 - readAhead.prefetchWaitSeconds / readAhead.stageReadSeconds);
}

std::optional<double> clampedFraction(const StallAccounting& stalls) {
    if (!isFiniteAndPositive(stalls.wallSeconds) || !isFiniteAndNotNegative(stalls.computeSeconds) ||
        !isFiniteAndNotNegative(stalls.computeWaitedOnIOSeconds)) {
        return std::nullopt;
    }
    const double sum = stalls.computeSeconds + stalls.computeWaitedOnIOSeconds;
    if (!std::isfinite(sum)) return std::nullopt;
    if (std::abs(sum - stalls.wallSeconds) > std::max(stalls.wallSeconds * 1e-6, 1e-6)) return std::nullopt;
    // With a wall time of 8, 6 computing and 2 waiting give 0.25. The tolerance above lets waiting
    // slightly exceed the wall time, hence the cap.
    return std::min(stalls.computeWaitedOnIOSeconds / stalls.wallSeconds, 1.0);
}

}  // namespace corvane
