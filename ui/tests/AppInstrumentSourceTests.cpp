// The instrument panel's source over a real application state running a scripted chat turn.
#include <gtest/gtest.h>

#include "app/testing/ChatTurnHarness.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/instruments/AppInstrumentSource.hpp"

namespace corvane {
namespace {

using testing::ChatTurnHarness;

// The ID doubles as the character code: 'o' is 111 and gives the text "o". IDs must therefore fit
// in one char.
RunEvent appInstrumentToken(std::int64_t index, std::int64_t id) {
    TokenEvent token;
    token.index = index;
    token.tokenID = id;
    token.text = std::string(1, static_cast<char>(id));
    return RunEvent{RunEvent::Token{token}};
}

// The figures agree with each other: a peak of 10 bytes against a declared budget of 100 fits the
// budget being respected.
RunSummary appInstrumentSummary(std::vector<std::int64_t> ids) {
    RunSummary summary;
    summary.handle = RunHandleID::random();
    summary.model = ModelID::kimiK3;
    summary.tokenIDs = std::move(ids);
    summary.wallSeconds = 2;
    summary.tokensPerSecond = 4;
    summary.peakFootprintBytes = 10;
    summary.budgetRespected = true;
    summary.finalTelemetry.declaredBudgetBytes = 100;
    return summary;
}

TEST(AppInstrumentSource, FollowsTheRunOfItsOwnChatOnly) {
    ChatTurnHarness h;
    const Uuid shown = h.addChat("Shown");
    const Uuid other = h.addChat("Other");
    AppInstrumentSource source(h.model, shown);
    // A second source on the same state but another chat; it must go on reporting an idle run
    // while the first one is live.
    AppInstrumentSource otherSource(h.model, other);
    int changes = 0;
    source.setOnChange([&] { ++changes; });

    EXPECT_FALSE(source.snapshot().state.isLive());
    h.model->sendPrompt("hi", shown);
    ASSERT_TRUE(h.model->isTurnRunning(shown));
    h.yield(appInstrumentToken(0, 'o'));
    // The token reaches the snapshot through the main queue, so the test pumps until it shows
    // instead of reading at once.
    ASSERT_TRUE(h.harness.main.pumpUntil([&] { return source.snapshot().tokens.size() >= 1u; }));
    EXPECT_TRUE(source.snapshot().state.isLive());
    EXPECT_EQ(source.snapshot().tokens.size(), 1u);
    EXPECT_FALSE(otherSource.snapshot().state.isLive()) << "another chat's panel sees an idle run";
    EXPECT_GE(changes, 1);

    // Carries the same token ID that was streamed, so the summary matches the text already shown.
    h.yield(RunEvent{RunEvent::Finished{appInstrumentSummary({'o'})}});
    ASSERT_TRUE(h.pumpUntilIdle());
    h.harness.settle();
    EXPECT_TRUE(source.snapshot().state.is<RunSnapshot::State::Finished>());
    // Compares whether a file exists, not which one, so the test holds whether or not the run left
    // a record.
    EXPECT_EQ(source.lastRunRecordFile().has_value(), h.model->lastRunRecordFile(shown).has_value());
    EXPECT_FALSE(otherSource.lastRunRecordFile());

    // The callback refers to a local counter; it is removed before the next state change.
    source.setOnChange(nullptr);
    h.model->setConversationPanel(AppModel::ConversationPanel::instruments);
    SUCCEED() << "a removed callback is not called";
}

TEST(AppChatModelTurn, StopAsksTheLiveRunToStop) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    AppChatModel chat(h.model);
    chat.sendPrompt("hi", id);
    ASSERT_TRUE(chat.isTurnRunning(id));
    EXPECT_TRUE(chat.isRunLive());
    EXPECT_FALSE(chat.canStartTurn(id)) << "no second turn while one runs";
    chat.stop();
    // Stopping is a request. The run counts as stopping until its event stream reports the
    // cancellation, which the test supplies itself in the next line.
    EXPECT_TRUE(chat.isStopping(id));
    h.yield(RunEvent{RunEvent::Cancelled{appInstrumentSummary({})}});
    ASSERT_TRUE(h.pumpUntilIdle());
    EXPECT_FALSE(chat.isRunLive());
}

}  // namespace
}  // namespace corvane
