#include "kimi-k3/runner/K3PassSummary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

constexpr double tolerance = 1e-6;

double sum(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

bool usable(double seconds) { return std::isfinite(seconds) && seconds >= -tolerance; }

RunPhaseTerm term(std::string_view name, double seconds, std::optional<std::int64_t> count, bool inside) {
    return {std::string(name), std::max(seconds, 0.0), count, inside};
}

}  // namespace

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
    if (start.accountingOverflowed || experts.timingAccountingOverflowed || readAhead.accountingOverflowed) {
        return std::nullopt;
    }
    if (!std::isfinite(passSeconds) || passSeconds <= 0) return std::nullopt;

    const double phase = experts.phaseSeconds - start.phaseSeconds;
    const double deterministicRead = readAhead.serialReadSeconds - start.serialReadSeconds;
    const double stagerWait = readAhead.prefetchWaitSeconds - start.prefetchWaitSeconds;
    const double ioWait = experts.ioWaitSeconds - start.ioWaitSeconds;
    const double gather = experts.gatherComputeSeconds - start.gatherComputeSeconds;
    const double expertOther = phase - ioWait - gather;
    const double barrier = sum(layers.attentionBarrierSeconds);
    const double reclaim = sum(layers.reclaimSeconds);
    const double stagedRead = readAhead.stageReadSeconds - start.stageReadSeconds;
    const double layerTotal = sum(layers.layerSeconds);
    for (const double value : {phase, deterministicRead, stagerWait, ioWait, gather, expertOther, barrier, reclaim,
                               stagedRead, layerTotal}) {
        if (!usable(value)) return std::nullopt;
    }
    const std::int64_t gatherCalls = experts.gatherCallCount - start.gatherCallCount;
    const std::int64_t expertReads = experts.expertReadCount - start.expertReadCount;
    if (gatherCalls < 0 || expertReads < 0) return std::nullopt;

    std::vector<RunPhaseTerm> terms{
        term(RunPhaseTermName::deterministicRead, deterministicRead, std::nullopt, true),
        term(RunPhaseTermName::stagerWait, stagerWait, std::nullopt, true),
        term(RunPhaseTermName::expertIOWait, ioWait, expertReads, true),
        term(RunPhaseTermName::expertGatherCompute, gather, gatherCalls, true),
        term(RunPhaseTermName::expertOther, expertOther, std::nullopt, true),
        term(RunPhaseTermName::attentionBarrier, barrier,
             static_cast<std::int64_t>(layers.attentionBarrierSeconds.size()), true),
        term(RunPhaseTermName::reclaim, reclaim, static_cast<std::int64_t>(layers.reclaimSeconds.size()), true),
        term(RunPhaseTermName::stagedRead, stagedRead, std::nullopt, false),
        term(RunPhaseTermName::layerTotal, layerTotal, static_cast<std::int64_t>(layers.layerSeconds.size()), false),
    };
    if (coded && std::isfinite(coded->decodeWorkerSeconds)) {
        const std::int64_t chunks =
            coded->chunksDecoded > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(coded->chunksDecoded);
        terms.push_back(term(RunPhaseTermName::codedDecode, coded->decodeWorkerSeconds, chunks, false));
    }
    if (readActivity && start.readActivity) {
        const ReadActivityMeter::Totals pass = *readActivity - *start.readActivity;
        terms.push_back(
            term(ReadComputeTermName::readBusy, std::min(pass.readBusySeconds, passSeconds), pass.readCount, false));
        terms.push_back(term(ReadComputeTermName::readComputeOverlap, std::min(pass.overlapSeconds, passSeconds),
                             std::nullopt, false));
    }
    RunPhaseSummary summary(passIndex == 0 ? RunPassKind::prefill : RunPassKind::decode, passIndex, 1, passSeconds,
                            std::move(terms));
    if (!summary.isConsistent()) return std::nullopt;
    return summary;
}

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
    return "[k3 phase] " + std::string(summary.passKind == RunPassKind::decode ? "decode" : "prefill") +
           " pass = " + inside + " + " + fixedText(summary.passSeconds - summary.attributedSeconds(), 2) +
           " s other; beside: " + beside;
}

}  // namespace corvane
