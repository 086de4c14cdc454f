/*
 * Converts a run's snapshot into what is kept of it: the assistant message for the chat and the
 * run record. The message is assembled from the reply text, the wording of the outcome and the
 * telemetry, each worked out by its own function from the same snapshot. Non-finite measurements
 * are replaced or dropped on the way. The functions change nothing outside their results; the
 * caller supplies the time and stores what is returned.
 */
#include "app/orchestration/TurnRecording.hpp"

#include <algorithm>
#include <cmath>

#include "run-control/snapshot/RunFaultCategory.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"

namespace corvane {

namespace {

// The derived sums are tested as well as the parts, because adding finite doubles can still
// overflow to infinity.
bool turnRecordingPhaseIsFinite(const RunPhaseSummary& summary) {
    if (!std::isfinite(summary.passSeconds)) return false;
    for (const RunPhaseTerm& term : summary.terms)
        if (!std::isfinite(term.seconds)) return false;
    return std::isfinite(summary.attributedSeconds()) && std::isfinite(summary.unattributedSeconds());
}

// Drops the whole phase when one of its numbers is not finite, rather than keeping a part of it.
std::optional<RunPhaseSummary> turnRecordingFinitePhase(std::optional<RunPhaseSummary> summary) {
    if (summary && !turnRecordingPhaseIsFinite(*summary)) return std::nullopt;
    return summary;
}

bool turnRecordingHasEnded(const RunSnapshot::State& state) {
    using S = RunSnapshot::State;
    return state.is<S::Finished>() || state.is<S::Cancelled>() || state.is<S::Halted>() || state.is<S::Refused>();
}

}  // namespace

std::string turnReplyText(const RunSnapshot& snapshot) {
    if (snapshot.generatedText) return *snapshot.generatedText;
    std::string text;
    for (const TokenEvent& token : snapshot.tokens) {
        if (token.text)
            text += *token.text;
        else
            text += "\u2039" + std::to_string(token.tokenID) + "\u203a";
    }
    return text;
}

TurnOutcomeWording turnOutcomeWording(const RunSnapshot::State& state) {
    using S = RunSnapshot::State;
    if (const auto* halted = state.as<S::Halted>())
        return {faultMessage(halted->fault.kind), messageFailure(halted->fault.kind)};
    if (state.is<S::Cancelled>()) return {std::string(cancelledReplyError), MessageFailure::stopped};
    // The runner's error is wrapped as a fault, so refusals and halts are classified by the same
    // function.
    if (const auto* refused = state.as<S::Refused>())
        return {refused->error.description(), messageFailure(RunFault::Kind{RunFault::Kind::RunnerRefused{refused->error}})};
    // A finished run and one still under way both end here, with no error and no failure.
    return {};
}

std::optional<MessageTelemetry> turnReplyTelemetry(const RunSnapshot& snapshot) {
    // Without a summary there is no telemetry at all, though turnReplyMessage can still return a
    // message.
    if (!snapshot.summary) return std::nullopt;
    const RunSummary& summary = *snapshot.summary;
    MessageTelemetry telemetry;
    telemetry.model = summary.model;
    // An unusable wall time becomes 0, while an unusable token rate is left unset.
    telemetry.wallSeconds = std::isfinite(summary.wallSeconds) ? summary.wallSeconds : 0;
    if (summary.tokensPerSecond && std::isfinite(*summary.tokensPerSecond))
        telemetry.tokensPerSecond = summary.tokensPerSecond;
    telemetry.bytesPerToken = MessageTelemetry::bytesPerTokenFrom(summary.finalTelemetry,
                                                                  static_cast<std::int64_t>(summary.tokenIDs.size()));
    telemetry.peakFootprintBytes = summary.peakFootprintBytes;
    telemetry.declaredBudgetBytes = summary.finalTelemetry.declaredBudgetBytes;
    telemetry.budgetRespected = summary.budgetRespected;
    if (snapshot.reproducibility) telemetry.logitsDigest = snapshot.reproducibility->logitsDigest;
    telemetry.thermalState = std::string(rawValue(summary.finalTelemetry.thermalState));
    std::vector<RunPhaseSummary> phases;
    std::copy_if(snapshot.phaseSummaries.begin(), snapshot.phaseSummaries.end(), std::back_inserter(phases),
                 turnRecordingPhaseIsFinite);
    // If no phase passes the filter the field stays unset, rather than holding an empty list.
    if (!phases.empty()) telemetry.phases = std::move(phases);
    telemetry.prefillPhase = turnRecordingFinitePhase(snapshot.prefillPassSummary());
    telemetry.decodePhaseAggregate = turnRecordingFinitePhase(snapshot.decodePassSummary());
    return telemetry;
}

std::optional<Message> turnReplyMessage(const RunSnapshot& snapshot, SystemTime now) {
    TurnOutcomeWording wording = turnOutcomeWording(snapshot.state);
    std::string text = turnReplyText(snapshot);
    // A run still going, with no error and no text, gives no message. An ended run gives one even
    // when its text is empty, so the prompt is not left without a reply.
    if (!turnRecordingHasEnded(snapshot.state) && !wording.namedError && text.empty()) return std::nullopt;
    Message reply;
    reply.id = Uuid::random();
    reply.role = Message::Role::assistant;
    reply.text = std::move(text);
    reply.createdAt = now;
    reply.telemetry = turnReplyTelemetry(snapshot);
    reply.namedError = std::move(wording.namedError);
    reply.failure = wording.failure;
    // The ids come from the tokens even when the text came from generatedText, so the two are
    // independent.
    reply.tokenIDs.reserve(snapshot.tokens.size());
    for (const TokenEvent& token : snapshot.tokens) reply.tokenIDs.push_back(token.tokenID);
    return reply;
}

// Prefers the measured rate: 4 tokens per second gives 0.25. Without a usable rate the wall time
// is divided by the token count, so 6 seconds and 12 tokens give 0.5.
double runSecondsPerToken(const RunSummary& summary) {
    if (summary.tokensPerSecond && std::isfinite(*summary.tokensPerSecond) && *summary.tokensPerSecond > 0)
        return 1.0 / *summary.tokensPerSecond;
    if (!std::isfinite(summary.wallSeconds)) return 0;
    // Counting at least one token avoids a division by zero: a 3 second run with no tokens gives
    // 3.
    const double decoded = static_cast<double>(std::max<std::size_t>(1, summary.tokenIDs.size()));
    return summary.wallSeconds / decoded;
}

// A record needs both the summary and the reproducibility data; if either is absent, none is made.
std::optional<RunRecord> turnRunRecord(const RunSnapshot& snapshot, std::int64_t readAheadDepth, SystemTime now) {
    if (!snapshot.summary || !snapshot.reproducibility) return std::nullopt;
    const RunSummary& summary = *snapshot.summary;
    RunRecord record;
    record.id = Uuid::random();
    record.model = summary.model;
    record.at = now;
    record.declaredBudgetBytes = summary.finalTelemetry.declaredBudgetBytes;
    record.peakFootprintBytes = summary.peakFootprintBytes;
    record.secondsPerToken = runSecondsPerToken(summary);
    record.thermalState = summary.finalTelemetry.thermalState;
    record.readAheadDepth = readAheadDepth;
    record.tokenID = snapshot.reproducibility->tokenID;
    // A summary without text is recorded as an empty string, while the token id and digest come
    // from the reproducibility data.
    record.tokenText = summary.text.value_or("");
    record.logitsDigest = snapshot.reproducibility->logitsDigest;
    record.budgetRespected = summary.budgetRespected;
    return record;
}

}  // namespace corvane
