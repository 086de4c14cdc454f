/*
 * Turns running totals into the figures of one pass. K3PassStart::of copies the totals before the
 * pass, and k3PassSummary subtracts that copy from the totals afterwards, so both must come from
 * the same run's counters. The per-layer times and the coded record already belong to the pass and
 * are used as they are. k3PhaseLine then prints the finished summary.
 */
#include "kimi-k3/runner/K3PassSummary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

// In seconds. A difference of two running totals can round to just below 0, and such a value
// should not cost the pass its summary.
constexpr double tolerance = 1e-6;

double sum(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

// -0.0000001 passes, while -0.01, NaN and infinity do not.
bool usable(double seconds) { return std::isfinite(seconds) && seconds >= -tolerance; }

}  // namespace

// The values fill K3PassStart in the order its fields are declared. Most are plain doubles, so a
// swapped pair would still compile and give wrong terms.
K3PassStart K3PassStart::of(const K3ExpertPhaseFigures& experts, const DeterministicReadAheadMetrics& readAhead,
                            std::optional<ReadActivityMeter::Totals> readActivity) {
    return {experts.phaseSeconds,
            experts.ioWaitSeconds,
            experts.gatherComputeSeconds,
            experts.gatherCallCount,
            experts.expertReadCount,
            readAhead.serialReadSeconds,
            readAhead.prefetchWaitSeconds,
            readAhead.stageReadSeconds,
            experts.timingAccountingOverflowed || readAhead.accountingOverflowed,
            readActivity};
}

std::optional<RunPhaseSummary> k3PassSummary(const K3PassStart& start, const K3ExpertPhaseFigures& experts,
                                             const DeterministicReadAheadMetrics& readAhead,
                                             const K3PassLayerTimes& layers, std::int64_t passIndex,
                                             const std::optional<CodedRunRecord::Pass>& coded, double passSeconds,
                                             const std::optional<ReadActivityMeter::Totals>& readActivity) {
    // An overflow before the pass spoils the differences as much as one during it, so the starting
    // flag counts too.
    if (start.accountingOverflowed || experts.timingAccountingOverflowed || readAhead.accountingOverflowed) {
        return std::nullopt;
    }
    if (!std::isfinite(passSeconds) || passSeconds <= 0) return std::nullopt;

    // A phase total of 12.5 s at the start and 14.0 s now gives 1.5 s for this pass.
    const double phase = experts.phaseSeconds - start.phaseSeconds;
    const double deterministicRead = readAhead.serialReadSeconds - start.serialReadSeconds;
    const double stagerWait = readAhead.prefetchWaitSeconds - start.prefetchWaitSeconds;
    const double ioWait = experts.ioWaitSeconds - start.ioWaitSeconds;
    const double gather = experts.gatherComputeSeconds - start.gatherComputeSeconds;
    // The rest of the expert phase: 1.5 s with 0.6 s waiting and 0.7 s gathering leaves 0.2 s.
    // Parts that exceed the phase make it negative, and the check below then drops the summary.
    const double expertOther = phase - ioWait - gather;
    const double barrier = sum(layers.attentionBarrierSeconds);
    const double reclaim = sum(layers.reclaimSeconds);
    const double stagedRead = readAhead.stageReadSeconds - start.stageReadSeconds;
    const double layerTotal = sum(layers.layerSeconds);
    for (const double value : {phase, deterministicRead, stagerWait, ioWait, gather, expertOther, barrier, reclaim,
                               stagedRead, layerTotal}) {
        if (!usable(value)) return std::nullopt;
    }
    // Counts are exact, so they get no tolerance: a single step backwards drops the summary.
    const std::int64_t gatherCalls = experts.gatherCallCount - start.gatherCallCount;
    const std::int64_t expertReads = experts.expertReadCount - start.expertReadCount;
    if (gatherCalls < 0 || expertReads < 0) return std::nullopt;

    // The last argument says whether a term is a share of the pass. The terms marked false are
    // shown beside it, since layerTotal, for one, spans work the other terms already count. The
    // order here is the order in the log line.
    std::vector<RunPhaseTerm> terms{
        passPhaseTerm(RunPhaseTermName::deterministicRead, deterministicRead, std::nullopt, true),
        passPhaseTerm(RunPhaseTermName::stagerWait, stagerWait, std::nullopt, true),
        passPhaseTerm(RunPhaseTermName::expertIOWait, ioWait, expertReads, true),
        passPhaseTerm(RunPhaseTermName::expertGatherCompute, gather, gatherCalls, true),
        passPhaseTerm(RunPhaseTermName::expertOther, expertOther, std::nullopt, true),
        passPhaseTerm(RunPhaseTermName::attentionBarrier, barrier,
                      static_cast<std::int64_t>(layers.attentionBarrierSeconds.size()), true),
        passPhaseTerm(RunPhaseTermName::reclaim, reclaim, static_cast<std::int64_t>(layers.reclaimSeconds.size()),
                      true),
        passPhaseTerm(RunPhaseTermName::stagedRead, stagedRead, std::nullopt, false),
        passPhaseTerm(RunPhaseTermName::layerTotal, layerTotal, static_cast<std::int64_t>(layers.layerSeconds.size()),
                      false),
    };
    // Worker seconds that are not finite cost only this term, not the summary. A chunk count too
    // large for a signed number is held at the maximum.
    if (coded && std::isfinite(coded->decodeWorkerSeconds)) {
        const std::int64_t chunks =
            coded->chunksDecoded > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(coded->chunksDecoded);
        terms.push_back(passPhaseTerm(RunPhaseTermName::codedDecode, coded->decodeWorkerSeconds, chunks, false));
    }
    // A difference needs both readings, so a pass metered at only one end gets no read terms.
    if (readActivity && start.readActivity) {
        const ReadActivityMeter::Totals pass = *readActivity - *start.readActivity;
        addReadComputeTerms(terms, pass.readBusySeconds, pass.readCount, pass.overlapSeconds, passSeconds);
    }
    return fittedPassSummary(passIndex, passSeconds, std::move(terms));
}

// Shares of the pass are joined with " + " and the terms beside it with commas, so a reader adds
// up only the first group.
std::string k3PhaseLine(const RunPhaseSummary& summary) {
    std::string inside;
    std::string beside;
    for (const RunPhaseTerm& t : summary.terms) {
        if (t.isInsidePass) {
            if (!inside.empty()) inside += " + ";
            inside += fixedText(t.seconds, 2) + " s " + t.name;
        } else {
            if (!beside.empty()) beside += ", ";
            beside += t.name + " " + fixedText(t.seconds, 2) + " s";
        }
    }
    // The pass time no term explains: 2.00 s with 1.50 s attributed prints 0.50 s other. Each
    // figure is rounded by itself, so the printed sum can be off by a hundredth or so.
    return "[k3 phase] " + std::string(summary.passKind == RunPassKind::decode ? "decode" : "prefill") +
           " pass = " + inside + " + " + fixedText(summary.passSeconds - summary.attributedSeconds(), 2) +
           " s other; beside: " + beside;
}

}  // namespace corvane
