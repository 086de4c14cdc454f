// The chat screen's model over a real application state built over temporary folders.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/testing/AppStateHarness.hpp"
#include "ui/chat/AppChatModel.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// Both timestamps get the same moment, so the chat reads as not updated since it was created.
Conversation appChatModelChat(const ModelID& model, SystemTime at) {
    Conversation chat;
    chat.id = Uuid::random();
    chat.createdAt = at;
    chat.updatedAt = at;
    chat.settings.model = model;
    // One tebibyte, 1,099,511,627,776 bytes. The suffix makes the shift 64 bits wide; 40 places
    // would not fit a 32-bit integer.
    chat.settings.memoryBudgetBytes = 1ull << 40;
    chat.settings.maximumNewTokens = 8;
    return chat;
}

// The harness is declared first and so destroyed last, after this pointer to the state that it
// built. The chat is kept here as well, because the state's methods take a whole conversation
// while the source takes its ID.
struct AppChatModelFixture {
    AppStateHarness harness;
    std::shared_ptr<AppModel> model;
    Conversation chat;

    AppChatModelFixture() {
        harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
        model = harness.make();
        harness.settle();
        chat = appChatModelChat(ModelID::kimiK3, harness.launchDate);
        // Replaces the whole list, so this chat is the only conversation the state holds.
        model->conversations.set({chat});
    }
};

TEST(AppChatModelSource, AnswersLookupsFromTheState) {
    AppChatModelFixture f;
    AppChatModel source(f.model);

    // The result is a pointer that is null for an unknown ID, hence the fatal check before it is
    // read.
    const Conversation* shown = source.conversation(f.chat.id);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->id, f.chat.id);
    EXPECT_EQ(source.conversation(Uuid::random()), nullptr) << "an unknown chat is absent";

    ASSERT_TRUE(source.catalogEntry(ModelID::kimiK3));
    EXPECT_FALSE(source.catalogEntry(ModelID{"no-such-model"}));
    EXPECT_EQ(source.runAvailability(ModelID{"no-such-model"}), ChatModel::RunAvailability::missingFromCatalog);
    // Translates the state's own answer and compares it with the source's. Both sides could share
    // a wrong translation, so the next check names the expected value outright.
    EXPECT_EQ(source.runAvailability(ModelID::kimiK3),
              AppChatModel::availability(f.model->runAvailability(ModelID::kimiK3)));
    EXPECT_EQ(source.runAvailability(ModelID::kimiK3), ChatModel::RunAvailability::notFoundByScan)
        << "nothing is installed in the harness";

    // The source gets an ID and has to find the chat before asking the state. An ID it cannot find
    // gives no plan and no permission to send.
    EXPECT_EQ(source.budgetPlan(f.chat.id).has_value(), f.model->budgetPlan(f.chat).has_value());
    EXPECT_FALSE(source.budgetPlan(Uuid::random()));
    EXPECT_EQ(source.canSend(f.chat.id), f.model->canSend(f.chat));
    EXPECT_FALSE(source.canSend(Uuid::random()));
    EXPECT_FALSE(source.isRunLive());
    EXPECT_FALSE(source.isTurnRunning(f.chat.id));
    EXPECT_EQ(source.responseTokenCeiling(Uuid::random()), 1) << "an unknown chat gets the floor";
    EXPECT_EQ(source.draft(f.chat.id), "");
    EXPECT_FALSE(source.preferredArtifact(ModelID::kimiK3));

    const auto choices = source.modelPickerChoices();
    const auto appChoices = f.model->modelPickerChoices();
    // Fatal, because the loop uses one index for both lists. The entries must also agree in order,
    // not just in content.
    ASSERT_EQ(choices.size(), appChoices.size());
    for (std::size_t i = 0; i < choices.size(); ++i) {
        EXPECT_EQ(choices[i].id, appChoices[i].id);
        EXPECT_EQ(choices[i].displayName, appChoices[i].displayName);
        EXPECT_EQ(choices[i].availability, AppChatModel::availability(appChoices[i].availability));
    }
}

// Each row acts through the source and checks the state behind it; both functions receive the ID
// of the fixture's chat.
struct AppChatModelOperationCase {
    const char* name;
    std::function<void(AppChatModel&, const Uuid&)> act;
    std::function<void(const AppModel&, const Uuid&)> check;
};

void PrintTo(const AppChatModelOperationCase& c, std::ostream* out) { *out << c.name; }

class AppChatModelOperations : public ::testing::TestWithParam<AppChatModelOperationCase> {};

TEST_P(AppChatModelOperations, ReachTheState) {
    AppChatModelFixture f;
    AppChatModel source(f.model);
    // Connected before the operation runs, since a spy counts just the signals sent after it was
    // created.
    QSignalSpy spy(&source, &ChatModel::changed);
    GetParam().act(source, f.chat.id);
    // Lets work started by the operation finish before the state is read.
    f.harness.settle();
    GetParam().check(*f.model, f.chat.id);
    // A lower bound, because one operation may change several parts of the state and so announce
    // more than once.
    EXPECT_GE(spy.count(), 1) << "the state's change is announced";
}

// Several rows expect something other than their input: "  Trip plans " is stored without its
// outer spaces, and switching thinking on is stored as an effort level. The response limit moves
// from the fixture's 8 to 5, so a call that did nothing would fail.
INSTANTIATE_TEST_SUITE_P(
    Table, AppChatModelOperations,
    ::testing::Values(
        AppChatModelOperationCase{
            "InstrumentsPanel",
            [](AppChatModel& s, const Uuid&) { s.setConversationPanel(ChatModel::ConversationPanel::instruments); },
            [](const AppModel& m, const Uuid&) {
                EXPECT_EQ(m.conversationPanel.get(), AppModel::ConversationPanel::instruments);
            }},
        AppChatModelOperationCase{
            "StorageSettings",
            [](AppChatModel& s, const Uuid&) { s.openSettings(ChatModel::SettingsSection::storage); },
            [](const AppModel& m, const Uuid&) {
                EXPECT_TRUE(m.destination.get().isSettings());
                EXPECT_EQ(m.settingsSection.get(), AppModel::SettingsSection::storage);
            }},
        AppChatModelOperationCase{
            "Draft", [](AppChatModel& s, const Uuid& id) { s.setDraft("hello there", id); },
            [](const AppModel& m, const Uuid& id) { EXPECT_EQ(m.drafts.get().at(id), "hello there"); }},
        AppChatModelOperationCase{
            "Rename", [](AppChatModel& s, const Uuid& id) { s.renameConversation(id, "  Trip plans "); },
            [](const AppModel& m, const Uuid& id) { EXPECT_EQ(m.conversation(id)->title, "Trip plans"); }},
        AppChatModelOperationCase{
            "ResponseLimit", [](AppChatModel& s, const Uuid& id) { s.setMaximumNewTokens(5, id); },
            [](const AppModel& m, const Uuid& id) { EXPECT_EQ(m.conversation(id)->settings.maximumNewTokens, 5); }},
        AppChatModelOperationCase{
            "ReadAheadOff", [](AppChatModel& s, const Uuid& id) { s.setDeterministicReadAhead(id, false); },
            [](const AppModel& m, const Uuid& id) {
                // Off is stored as an explicit zero layers. An empty optional is a different value
                // and would fail here.
                EXPECT_EQ(m.conversation(id)->settings.deterministicReadAheadLayers, std::optional<std::int64_t>(0));
            }},
        AppChatModelOperationCase{"ThinkingOn", [](AppChatModel& s, const Uuid& id) { s.setThinking(true, id); },
                                  [](const AppModel& m, const Uuid& id) {
                                      EXPECT_EQ(m.conversation(id)->settings.reasoningEffort, "high");
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppChatModelSource, StopWithoutALiveRunDoesNothing) {
    AppChatModelFixture f;
    AppChatModel source(f.model);
    source.stop();
    f.harness.settle();
    // A stop request with no run to receive it must leave no trace: the run is not live and no
    // stop is pending.
    EXPECT_FALSE(f.model->run().snapshot().state.isLive());
    EXPECT_FALSE(f.model->run().isStopping());
}

TEST(AppChatModelSource, ReleasedModelHearsNothing) {
    AppChatModelFixture f;
    // Declared outside the inner block, because the lambda holds a reference to it and the count
    // is read after the source is gone.
    int heard = 0;
    {
        AppChatModel source(f.model);
        QObject::connect(&source, &ChatModel::changed, [&] { ++heard; });
        f.model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
        // Shows that the listener was connected and working, which gives the unchanged count after
        // the block its meaning.
        EXPECT_GE(heard, 1);
    }
    const int seen = heard;
    // A real change, from chat settings to no panel, so a listener still attached to the state
    // would have something to hear.
    f.model->setConversationPanel(std::nullopt);
    EXPECT_EQ(heard, seen);
}

}  // namespace
}  // namespace corvane
