// The trace lines the run controller writes: the telemetry samples, and the end line whose outcome,
// named error and budget verdict come from the final snapshot.
#include <chrono>

#include "platform/types/Overloaded.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"

namespace corvane {

// Writes nothing while no recorder is set. The token count is read from the snapshot once, so the
// recorder's own note and the written sample carry the same block and the same count.
void RunController::traceTelemetrySample(const RunTelemetry& telemetry) {
    if (!trace_) return;
    const auto tokens = static_cast<std::int64_t>(snapshot_.tokens.size());
    trace_->noteTelemetry(telemetry, traceBlock_, tokens);
    trace_->writeLine(RunTraceRecorder::Sample::fromTelemetry(telemetry, traceBlock_, tokens));
}

// Takes the time, the abandoned flag and the recorder's token-id setting as arguments, so the line
// is built without touching the controller or its recorder.
RunTraceEnd runTraceEndLine(const RunSnapshot& snapshot, bool abandoned, bool recordsTokenIDs, SystemTime at) {
    RunTraceEnd end;
    end.at = at;
    end.elapsed = snapshot.elapsed;
    end.tokens = static_cast<std::int64_t>(snapshot.tokens.size());
    // The catch-all receives every state without a lambda of its own, because overload resolution
    // prefers the exact non-template match. A state newly added to the variant would land there
    // too, as abandoned or incomplete, without a compile error.
    std::visit(
        Overloaded{
            [&](const RunSnapshot::State::Halted& halted) {
                end.outcome = RunTraceOutcome::halted;
                end.namedError = faultMessage(halted.fault.kind);
            },
            [&](const RunSnapshot::State::Refused& refused) {
                end.outcome = RunTraceOutcome::refused;
                end.namedError = refused.error.description();
            },
            [&](const RunSnapshot::State::Finished&) { end.outcome = RunTraceOutcome::finished; },
            [&](const RunSnapshot::State::Cancelled&) { end.outcome = RunTraceOutcome::cancelled; },
            [&](const auto&) { end.outcome = abandoned ? RunTraceOutcome::abandoned : RunTraceOutcome::incomplete; },
        },
        snapshot.state.value);
    if (snapshot.telemetry) {
        end.applyTelemetry(*snapshot.telemetry, snapshot.budgetBreached, snapshot.bytesPerDecodeToken());
    }
    // The summary's ids win when there is one; a run that ended without a summary still gets the
    // ids of the tokens it produced. `end.tokens` counts the snapshot's tokens in both cases.
    std::vector<std::int64_t> ids;
    if (snapshot.summary) {
        ids = snapshot.summary->tokenIDs;
    } else {
        ids.reserve(snapshot.tokens.size());
        for (const auto& token : snapshot.tokens) ids.push_back(token.tokenID);
    }
    end.setTokenIDs(ids, recordsTokenIDs);
    end.tokensPerSecond = snapshot.decodeTokensPerSecond();
    for (const auto& transition : snapshot.thermalTrail) end.thermalTrail.push_back(ThermalLine::from(transition));
    end.setLogitsDigest(snapshot.summary ? snapshot.summary->logitsDigest : std::nullopt);
    return end;
}

// `abandoned` only changes the outcome of a run that is not halted, refused, finished or
// cancelled.
void RunController::closeTrace(bool abandoned) {
    if (!trace_) return;
    // Let go of the recorder first, so that no other line reaches it.
    const std::shared_ptr<RunTraceRecorder> recorder = trace_;
    // The local copy shares ownership, so the recorder outlives the controller's release of it and
    // can still take the end line.
    setTrace(nullptr);
    recorder->finish(
        runTraceEndLine(snapshot_, abandoned, recorder->recordsTokenIDs(), std::chrono::system_clock::now()));
}

}  // namespace corvane
