/*
 * Splits one decode pass into read waits, expert compute and the layer total, adds the device and
 * overlap times, and has the terms fitted to the pass length.
 */
#include "qwen4/run/Qwen4PassSummary.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "runners/telemetry/ReadComputeShares.hpp"

namespace corvane {

std::optional<RunPhaseSummary> qwen4PassSummary(std::int64_t passIndex, double passSeconds,
                                                const ReadPipelineCounters& pass, const Qwen4PassTimes& times) {
    // NaN compares false with zero, so the finite test is needed beside the sign test.
    if (!std::isfinite(passSeconds) || passSeconds <= 0) return std::nullopt;
    const ReadPipelineCounters::Kind& expert = pass.kind(ReadKind::expert);
    const double denseWait = pass.kind(ReadKind::dense).waitSeconds + pass.kind(ReadKind::other).waitSeconds;
    const double expertWait = expert.waitSeconds;
    // A phase of 0.30 s with 0.10 s of waiting gives 0.20 s of compute; a wait measured longer
    // than the phase gives 0, not a negative term.
    const double expertCompute = std::max(0.0, times.expertPhaseSeconds - expertWait);
    std::vector<RunPhaseTerm> terms{
        passPhaseTerm(RunPhaseTermName::deterministicRead, denseWait, std::nullopt, true),
        passPhaseTerm(RunPhaseTermName::expertIOWait, expertWait, static_cast<std::int64_t>(expert.landed), true),
        passPhaseTerm(RunPhaseTermName::expertGatherCompute, expertCompute, std::nullopt, true),
        passPhaseTerm(RunPhaseTermName::layerTotal, times.layerSeconds, times.layers, false),
    };
    addReadComputeTerms(terms, pass.busySeconds, static_cast<std::int64_t>(pass.deviceReads), pass.overlapSeconds,
                        passSeconds);
    return fittedPassSummary(passIndex, passSeconds, std::move(terms));
}

}  // namespace corvane
