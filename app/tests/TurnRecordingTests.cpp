/*
 * Checks how the snapshot of a run is turned into the assistant's reply in a chat, the telemetry
 * attached to that reply and a separate run record. Small builders supply a summary, tokens,
 * phases and faults with fixed figures, and each test places them in a snapshot and varies the
 * part it is about. The final state decides the error wording, the generated text or the tokens
 * decide the reply text, and the summary is what makes telemetry and a record possible. Other
 * tests feed in NaN and infinity and then serialise the whole chat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/orchestration/TurnRecording.hpp"
#include "conversations/documents/ConversationJSON.hpp"

namespace corvane {
namespace {

// JSON has no number form for NaN or infinity, so a figure like these has to be replaced or left
// out before a reply is saved.
const double turnRecordingNaN = std::numeric_limits<double>::quiet_NaN();
const double turnRecordingInfinity = std::numeric_limits<double>::infinity();
// The functions under test take the time as an argument, so a fixed instant lets the reply's
// creation time and the record's time be compared exactly.
const SystemTime turnRecordingNow = SystemTime(std::chrono::seconds(1'800'000'000));

// Passing no text models a token known only by its ID, which is a different case from a token with
// empty text.
TokenEvent turnRecordingToken(std::int64_t index, std::int64_t id, std::optional<std::string> text) {
    TokenEvent token;
    token.index = index;
    token.tokenID = id;
    token.text = std::move(text);
    return token;
}

// The rate is set apart from what the other figures would give: 4 tokens in 2 seconds is 2 per
// second, while the stated rate is 4. A result of 0.25 seconds per token therefore shows that the
// rate was used. The peak of 900 lies under the budget of 1000, in keeping with the respected
// flag.
RunSummary turnRecordingSummary() {
    RunSummary summary;
    summary.handle = RunHandleID::random();
    summary.model = ModelID::kimiK3;
    summary.tokenIDs = {5, 6, 7, 8};
    summary.text = "abcd";
    summary.wallSeconds = 2;
    summary.tokensPerSecond = 4;
    summary.peakFootprintBytes = 900;
    summary.budgetRespected = true;
    summary.finalTelemetry.declaredBudgetBytes = 1000;
    summary.finalTelemetry.thermalState = ThermalStateName::fair;
    return summary;
}

// The single term takes half the phase's seconds, so a NaN or infinite phase also carries a NaN or
// infinite term. A sanitiser has to deal with both levels.
RunPhaseSummary turnRecordingPhase(RunPassKind kind, double seconds) {
    return RunPhaseSummary(kind, 0, 1, seconds, {RunPhaseTerm{"read", seconds / 2, std::nullopt, true}});
}

RunFault turnRecordingFault(RunFault::Kind::Value kind) {
    return RunFault{RunFault::Kind{std::move(kind)}, turnRecordingNow, std::nullopt, 0};
}

// A finished run is the case with neither an error text nor a failure; the other states set a
// failure, which is what the chat can offer as a next step.
struct TurnRecordingStateCase {
    const char* name;
    RunSnapshot::State state;
    std::optional<std::string> namedError;
    std::optional<MessageFailure> failure;
};

class TurnRecordingStates : public ::testing::TestWithParam<TurnRecordingStateCase> {};

TEST_P(TurnRecordingStates, WordTheReplyByTheFinalState) {
    const TurnRecordingStateCase& c = GetParam();
    const TurnOutcomeWording wording = turnOutcomeWording(c.state);
    // Where a case gives the exact sentence, it must match. Otherwise only its presence is
    // checked, and it must go together with a failure: refusedTooManyTokens needs some sentence,
    // while finished must have none.
    if (c.namedError)
        EXPECT_EQ(wording.namedError, c.namedError);
    else
        EXPECT_EQ(wording.namedError.has_value(), c.failure.has_value());
    EXPECT_EQ(wording.failure, c.failure);
}

// Wraps an error alternative as a refused state, so that each case below has to spell out only the
// error's own payload.
RunSnapshot::State turnRecordingRefused(RunError::Case errorCase) { return RunSnapshot::State::refused(RunError(errorCase)); }

// Errors that settings can cure ask for a settings change, while missing, mismatched or unrunnable
// models ask for a look at the model. Cancelling gives the stopped failure whether it arrives as a
// state or as a refusal. An exceeded budget is informational both when refused and when halted,
// yet a pin plan mismatch with the same numbers, 3 and 2, is a settings matter.
INSTANTIATE_TEST_SUITE_P(
    All, TurnRecordingStates,
    ::testing::Values(
        TurnRecordingStateCase{"finished", RunSnapshot::State::finished(), std::nullopt, std::nullopt},
        TurnRecordingStateCase{"cancelled", RunSnapshot::State::cancelled(),
                               "cancelled \u2014 stopped at a layer boundary", MessageFailure::stopped},
        TurnRecordingStateCase{"refusedBudgetBelowMinimum",
                               turnRecordingRefused(RunError::BudgetBelowMinimum{1, 2, ModelID::kimiK3}),
                               std::nullopt, MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedKnobNotSupported",
                               turnRecordingRefused(RunError::KnobNotSupported{"queueDepth", ModelID::kimiK3}),
                               std::nullopt, MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedKnobOutOfRange", turnRecordingRefused(RunError::KnobOutOfRange{"a", "9", "1...2"}),
                               std::nullopt, MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedPromptNotSupported", turnRecordingRefused(RunError::PromptNotSupported{"text"}),
                               std::nullopt, MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedTooManyTokens",
                               turnRecordingRefused(RunError::TooManyTokens{9, 8, ModelID::kimiK3}), std::nullopt,
                               MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedArtifactNotReady", turnRecordingRefused(RunError::ArtifactNotReady{"gone"}),
                               std::nullopt, MessageFailure::reviewModel},
        TurnRecordingStateCase{"refusedArtifactLayoutMismatch",
                               turnRecordingRefused(RunError::ArtifactLayoutMismatch{ArtifactLayout::unrecognized, "/m"}),
                               std::nullopt, MessageFailure::reviewModel},
        TurnRecordingStateCase{"refusedScopeRefused", turnRecordingRefused(RunError::ScopeRefused{"/m"}),
                               RunError(RunError::ScopeRefused{"/m"}).description(),
                               MessageFailure::retryAfterStorageReturns},
        TurnRecordingStateCase{"refusedBudgetExceeded", turnRecordingRefused(RunError::BudgetExceeded{3, 2}),
                               std::nullopt, MessageFailure::informational},
        TurnRecordingStateCase{"refusedPinPlanBudgetMismatch", turnRecordingRefused(RunError::PinPlanBudgetMismatch{3, 2}),
                               std::nullopt, MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedPinPlanInvalid", turnRecordingRefused(RunError::PinPlanInvalid{"bad"}),
                               std::nullopt, MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedPinPlanUnitUnsupported",
                               turnRecordingRefused(RunError::PinPlanUnitUnsupported{"outputHead"}), std::nullopt,
                               MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedRunnerUnavailable",
                               turnRecordingRefused(RunError::RunnerUnavailable{ModelID::kimiK3, "no"}), std::nullopt,
                               MessageFailure::reviewModel},
        TurnRecordingStateCase{"refusedUnderlying", turnRecordingRefused(RunError::Underlying{"io"}), std::nullopt,
                               MessageFailure::reviewModel},
        TurnRecordingStateCase{"refusedPinPlanAccountingMismatch",
                               turnRecordingRefused(RunError::PinPlanAccountingMismatch{}), std::nullopt,
                               MessageFailure::adjustChatSettings},
        TurnRecordingStateCase{"refusedCancelled", turnRecordingRefused(RunError::Cancelled{}), std::nullopt,
                               MessageFailure::stopped},
        TurnRecordingStateCase{"haltedShortRead",
                               RunSnapshot::State::halted(turnRecordingFault(RunFault::Kind::ShortRead{"pread", "/m/a", 0, 8, 4})),
                               std::nullopt, MessageFailure::verifyModelFiles},
        TurnRecordingStateCase{"haltedThermal",
                               RunSnapshot::State::halted(turnRecordingFault(RunFault::Kind::Thermal{ThermalStateName::critical})),
                               "thermalState(critical)", MessageFailure::informational},
        TurnRecordingStateCase{"haltedBudgetExceeded",
                               RunSnapshot::State::halted(turnRecordingFault(RunFault::Kind::BudgetExceeded{3, 2})),
                               std::nullopt, MessageFailure::informational}),
    [](const ::testing::TestParamInfo<TurnRecordingStateCase>& info) { return std::string(info.param.name); });

struct TurnRecordingTextCase {
    const char* name;
    // Unset means that the run supplied no joined text, so the reply has to be built from the
    // tokens.
    std::optional<std::string> generatedText;
    std::vector<TokenEvent> tokens;
    std::string expected;
};

class TurnRecordingTexts : public ::testing::TestWithParam<TurnRecordingTextCase> {};

// Text supplied by the run comes first, then the texts of the tokens in order, then their IDs.
TEST_P(TurnRecordingTexts, BuildTheReplyText) {
    RunSnapshot snapshot;
    snapshot.generatedText = GetParam().generatedText;
    snapshot.tokens = GetParam().tokens;
    EXPECT_EQ(turnReplyText(snapshot), GetParam().expected);
}

// In the first case the token says "x" but "Hello" wins. Without any text, IDs 12 and 7 are each
// wrapped in single angle quotation marks, so they cannot be misread as 127. No tokens at all
// gives an empty string.
INSTANTIATE_TEST_SUITE_P(
    All, TurnRecordingTexts,
    ::testing::Values(
        TurnRecordingTextCase{"generatedTextWins", "Hello", {turnRecordingToken(0, 1, "x")}, "Hello"},
        TurnRecordingTextCase{"tokenTextsJoined", std::nullopt, {turnRecordingToken(0, 1, "He"), turnRecordingToken(1, 2, "llo")}, "Hello"},
        TurnRecordingTextCase{"tokensWithoutTextShowTheirIds", std::nullopt,
                              {turnRecordingToken(0, 12, std::nullopt), turnRecordingToken(1, 7, std::nullopt)},
                              "\u203912\u203a\u20397\u203a"},
        TurnRecordingTextCase{"noTokens", std::nullopt, {}, ""}),
    [](const ::testing::TestParamInfo<TurnRecordingTextCase>& info) { return std::string(info.param.name); });

// The snapshot has no summary, as when a run stops early, so the text and the three token IDs must
// come from the tokens themselves. Telemetry needs a summary and is therefore absent.
TEST(TurnRecording, CancelledAfterThreeTokensKeepsTheirTextAndTheStopWording) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::cancelled();
    snapshot.tokens = {turnRecordingToken(0, 1, "a"), turnRecordingToken(1, 2, "b"), turnRecordingToken(2, 3, "c")};
    const auto reply = turnReplyMessage(snapshot, turnRecordingNow);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->role, Message::Role::assistant);
    EXPECT_EQ(reply->text, "abc");
    EXPECT_EQ(reply->namedError, "cancelled \u2014 stopped at a layer boundary");
    EXPECT_EQ(reply->failure, MessageFailure::stopped);
    EXPECT_EQ(reply->tokenIDs, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(reply->createdAt, turnRecordingNow);
    EXPECT_FALSE(reply->telemetry);
}

// A finished run that produced no text still leaves a reply, so the chat does not end on its prompt
// (which the next launch would close as interrupted and the next send would encode twice).
TEST(TurnRecording, FinishedRunWithEmptyTextStillLeavesAReply) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::finished();
    snapshot.summary = turnRecordingSummary();
    // The summary keeps its token IDs 5 to 8, yet the reply text must stay empty, so those IDs are
    // not shown in place of text.
    snapshot.summary->text = "";
    const auto reply = turnReplyMessage(snapshot, turnRecordingNow);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "");
    EXPECT_FALSE(reply->namedError);
    EXPECT_TRUE(reply->telemetry);
}

// A default snapshot and a running one have not reached a final state, so with no text there is
// nothing to keep. An empty reply is reserved for runs that have ended.
TEST(TurnRecording, LiveOrIdleSnapshotWithoutTextLeavesNoReply) {
    RunSnapshot snapshot;
    EXPECT_FALSE(turnReplyMessage(snapshot, turnRecordingNow));
    snapshot.state = RunSnapshot::State::running();
    EXPECT_FALSE(turnReplyMessage(snapshot, turnRecordingNow));
}

// Most figures come from the summary and its final telemetry, but the digest comes from the footer
// and the phases from the snapshot. The thermal state is stored as the text "fair", not as the
// enum value.
TEST(TurnRecording, TelemetryComesFromTheSummaryAndFooter) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::finished();
    snapshot.summary = turnRecordingSummary();
    snapshot.reproducibility = ReproducibilityFooter{"greedy", 8, std::nullopt, "digest-1", std::nullopt};
    snapshot.phaseSummaries = {turnRecordingPhase(RunPassKind::prefill, 1), turnRecordingPhase(RunPassKind::decode, 2)};
    const auto telemetry = turnReplyTelemetry(snapshot);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->model, ModelID::kimiK3);
    EXPECT_EQ(telemetry->wallSeconds, 2);
    EXPECT_EQ(telemetry->tokensPerSecond, 4);
    EXPECT_EQ(telemetry->peakFootprintBytes, 900u);
    EXPECT_EQ(telemetry->declaredBudgetBytes, 1000u);
    EXPECT_TRUE(telemetry->budgetRespected);
    EXPECT_EQ(telemetry->logitsDigest, "digest-1");
    EXPECT_EQ(telemetry->thermalState, "fair");
    ASSERT_TRUE(telemetry->phases);
    EXPECT_EQ(telemetry->phases->size(), 2u);
    // Compared with the snapshot's own pass summaries, so the saved reply agrees with what the
    // snapshot reports for the same run.
    EXPECT_EQ(telemetry->prefillPhase, snapshot.prefillPassSummary());
    EXPECT_EQ(telemetry->decodePhaseAggregate, snapshot.decodePassSummary());

    // Telemetry depends on the summary alone, so it survives the loss of the footer and the
    // phases. The phases then become unset, not an empty list.
    snapshot.reproducibility.reset();
    snapshot.phaseSummaries.clear();
    const auto bare = turnReplyTelemetry(snapshot);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->logitsDigest);
    EXPECT_FALSE(bare->phases);
    EXPECT_FALSE(bare->prefillPhase);
}

struct TurnRecordingNonFiniteCase {
    const char* name;
    double wallSeconds;
    std::optional<double> tokensPerSecond;
    // Applies to the decode phase only; the prefill phase keeps a finite 1 second.
    double phaseSeconds;
};

class TurnRecordingNonFinite : public ::testing::TestWithParam<TurnRecordingNonFiniteCase> {};

// A figure JSON cannot hold must not reach the reply, or every later save of the chat would fail.
TEST_P(TurnRecordingNonFinite, ReplyAndChatStillSave) {
    const auto& c = GetParam();
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::finished();
    snapshot.summary = turnRecordingSummary();
    snapshot.summary->wallSeconds = c.wallSeconds;
    snapshot.summary->tokensPerSecond = c.tokensPerSecond;
    snapshot.phaseSummaries = {turnRecordingPhase(RunPassKind::prefill, 1),
                               turnRecordingPhase(RunPassKind::decode, c.phaseSeconds)};
    const auto reply = turnReplyMessage(snapshot, turnRecordingNow);
    // The reply is tested first, so a missing one fails the assertion without being dereferenced.
    ASSERT_TRUE(reply && reply->telemetry);
    EXPECT_TRUE(std::isfinite(reply->telemetry->wallSeconds));
    // An unusable rate may be dropped altogether, so only a rate that is still present has to be
    // finite.
    if (reply->telemetry->tokensPerSecond) {
        EXPECT_TRUE(std::isfinite(*reply->telemetry->tokensPerSecond));
    }

    Conversation chat;
    chat.id = Uuid::random();
    chat.settings.model = ModelID::kimiK3;
    Message prompt;
    prompt.id = Uuid::random();
    prompt.text = "hi";
    chat.append(prompt);
    chat.append(*reply);
    // Serialising the chat covers the phase figures too, which have no finite check of their own
    // above.
    EXPECT_NO_THROW(conversationDocumentText(chat));
    // A copy of the first prompt with an ID of its own, so the chat does not hold one message ID
    // twice. Saving again with it shows that the reply does not spoil later saves.
    Message next = prompt;
    next.id = Uuid::random();
    chat.append(next);
    EXPECT_NO_THROW(conversationDocumentText(chat));
}

// Each case has exactly one bad figure and keeps the others finite, so a failure points at the
// figure that got through.
INSTANTIATE_TEST_SUITE_P(All, TurnRecordingNonFinite,
                         ::testing::Values(TurnRecordingNonFiniteCase{"nanWallTime", turnRecordingNaN, 3.0, 2},
                                           TurnRecordingNonFiniteCase{"infiniteRate", 2, turnRecordingInfinity, 2},
                                           TurnRecordingNonFiniteCase{"nanRate", 2, turnRecordingNaN, 2},
                                           TurnRecordingNonFiniteCase{"nanPhase", 2, 3.0, turnRecordingNaN},
                                           TurnRecordingNonFiniteCase{"infinitePhase", 2, 3.0, turnRecordingInfinity}),
                         [](const auto& info) { return std::string(info.param.name); });

// The wall time is a plain number and becomes 0, while the optional rate is unset. The decode
// phase is removed along with its aggregate, but the finite prefill phase stays, so one bad figure
// does not cost the reply the rest of its telemetry.
TEST(TurnRecording, NonFiniteFiguresAreDroppedOneByOne) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::finished();
    snapshot.summary = turnRecordingSummary();
    snapshot.summary->wallSeconds = turnRecordingNaN;
    snapshot.summary->tokensPerSecond = turnRecordingInfinity;
    snapshot.phaseSummaries = {turnRecordingPhase(RunPassKind::prefill, 1),
                               turnRecordingPhase(RunPassKind::decode, turnRecordingNaN)};
    const auto telemetry = turnReplyTelemetry(snapshot);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->wallSeconds, 0);
    EXPECT_FALSE(telemetry->tokensPerSecond);
    ASSERT_TRUE(telemetry->phases);
    ASSERT_EQ(telemetry->phases->size(), 1u);
    EXPECT_EQ(telemetry->phases->front().passKind, RunPassKind::prefill);
    EXPECT_TRUE(telemetry->prefillPhase);
    EXPECT_FALSE(telemetry->decodePhaseAggregate);
}

// Both parts are required, so the test removes each in turn: first there is a summary without a
// footer, and at the end a footer without a summary.
TEST(TurnRecording, RunRecordNeedsASummaryAndAFooter) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::finished();
    snapshot.summary = turnRecordingSummary();
    EXPECT_FALSE(turnRunRecord(snapshot, 2, turnRecordingNow));
    snapshot.reproducibility = ReproducibilityFooter{"greedy", 8, 0.5, "digest-1", std::nullopt};
    const auto record = turnRunRecord(snapshot, 2, turnRecordingNow);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->model, ModelID::kimiK3);
    EXPECT_EQ(record->at, turnRecordingNow);
    EXPECT_EQ(record->declaredBudgetBytes, 1000u);
    EXPECT_EQ(record->peakFootprintBytes, 900u);
    // The rate of 4 tokens per second gives 1 / 4 = 0.25. Dividing 2 seconds by the 4 tokens would
    // have given 0.5.
    EXPECT_DOUBLE_EQ(record->secondsPerToken, 0.25);
    EXPECT_EQ(record->thermalState, ThermalStateName::fair);
    // The depth is the caller's argument passed through, not a figure read from the snapshot.
    EXPECT_EQ(record->readAheadDepth, 2);
    EXPECT_EQ(record->tokenID, 8);
    EXPECT_EQ(record->tokenText, "abcd");
    EXPECT_EQ(record->logitsDigest, "digest-1");
    EXPECT_TRUE(record->budgetRespected);
    snapshot.summary.reset();
    EXPECT_FALSE(turnRunRecord(snapshot, 2, turnRecordingNow));
}

// The token count matters only when the rate is missing, zero or not finite, because then the wall
// time is shared out over the tokens.
struct TurnRecordingSpeedCase {
    const char* name;
    double wallSeconds;
    std::optional<double> tokensPerSecond;
    std::size_t tokens;
    double expected;
};

class TurnRecordingSpeeds : public ::testing::TestWithParam<TurnRecordingSpeedCase> {};

TEST_P(TurnRecordingSpeeds, SecondsPerTokenIsPerToken) {
    RunSummary summary = turnRecordingSummary();
    summary.wallSeconds = GetParam().wallSeconds;
    summary.tokensPerSecond = GetParam().tokensPerSecond;
    // Only the number of IDs counts here, so they are all given the same value.
    summary.tokenIDs.assign(GetParam().tokens, 1);
    EXPECT_DOUBLE_EQ(runSecondsPerToken(summary), GetParam().expected);
}

// A rate of 4 gives 1 / 4 = 0.25. A zero or NaN rate falls back to wall time over tokens, 10 / 4 =
// 2.5 and 10 / 5 = 2. With no tokens the wall time of 3 is returned whole, which avoids dividing
// by zero. When the wall time is NaN as well, the result is 0.
INSTANTIATE_TEST_SUITE_P(All, TurnRecordingSpeeds,
                         ::testing::Values(TurnRecordingSpeedCase{"fromRate", 10, 4.0, 40, 0.25},
                                           TurnRecordingSpeedCase{"zeroRateUsesWallOverTokens", 10, 0.0, 4, 2.5},
                                           TurnRecordingSpeedCase{"nanRateUsesWallOverTokens", 10, turnRecordingNaN, 5, 2},
                                           TurnRecordingSpeedCase{"noRateNoTokens", 3, std::nullopt, 0, 3},
                                           TurnRecordingSpeedCase{"nothingFinite", turnRecordingNaN, std::nullopt, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
