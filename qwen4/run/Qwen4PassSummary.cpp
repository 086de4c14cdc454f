#include "qwen4/run/Qwen4PassSummary.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runners/telemetry/ReadComputeShares.hpp"

namespace corvane {
namespace {

RunPhaseTerm passTerm(std::string_view name, double seconds, std::optional<std::int64_t> count, bool inside) {
    return {std::string(name), std::max(seconds, 0.0), count, inside};
}

}  // namespace

std::optional<RunPhaseSummary> qwen4PassSummary(std::int64_t passIndex, double passSeconds,
                                                const ReadPipelineCounters& pass, const Qwen4PassTimes& times) {
    if (!std::isfinite(passSeconds) || passSeconds <= 0) return std::nullopt;
    const ReadPipelineCounters::Kind& expert = pass.kind(ReadKind::expert);
    const double denseWait = pass.kind(ReadKind::dense).waitSeconds + pass.kind(ReadKind::other).waitSeconds;
    const double expertWait = expert.waitSeconds;
    const double expertCompute = std::max(0.0, times.expertPhaseSeconds - expertWait);
    std::vector<RunPhaseTerm> terms{
        passTerm(RunPhaseTermName::deterministicRead, denseWait, std::nullopt, true),
        passTerm(RunPhaseTermName::expertIOWait, expertWait, static_cast<std::int64_t>(expert.landed), true),
        passTerm(RunPhaseTermName::expertGatherCompute, expertCompute, std::nullopt, true),
        passTerm(RunPhaseTermName::layerTotal, times.layerSeconds, times.layers, false),
        passTerm(ReadComputeTermName::readBusy, std::min(pass.busySeconds, passSeconds),
                 static_cast<std::int64_t>(pass.deviceReads), false),
        passTerm(ReadComputeTermName::readComputeOverlap, std::min(pass.overlapSeconds, passSeconds), std::nullopt,
                 false),
    };
    RunPhaseSummary summary(passIndex == 0 ? RunPassKind::prefill : RunPassKind::decode, passIndex, 1, passSeconds,
                            std::move(terms));
    if (!summary.isConsistent()) return std::nullopt;
    return summary;
}

}  // namespace corvane
