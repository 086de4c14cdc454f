/*
 * Drives the chat settings panel over a scripted chat model and checks what it shows and which
 * calls its controls make. The harness fills the model with a chat, choices and a runtime, then
 * show() builds the panel; later changes to the model reach it through publish() and a round of
 * event processing. The model records its calls as strings, so a test can show both that a click
 * writes once and that a refresh writes nothing. The panel's accessors return null for a part that
 * is not there. Two tests at the start check the presentation values without a widget.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <string>
#include <vector>

#include "conversations/fixtures/CatalogFixtures.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/chat/ChatSettingsPresentation.hpp"
#include "ui/chat/ConversationSettingsView.hpp"
#include "ui/chat/ExpertKnobRow.hpp"
#include "ui/chat/ResponseLimitControl.hpp"
#include "ui/chat/ThinkingControl.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/kit/CVSwitchToggle.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/kit/IntegerField.hpp"
#include "ui/testing/BudgetTestPlans.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

namespace corvane {
namespace {

// A decimal gigabyte, so a budget of 12 of them appears in a recorded call as 12000000000.
constexpr std::uint64_t settingsPanelGB = 1'000'000'000;

ChatModel::ModelPickerChoice settingsPanelChoice(const ModelID& model, const std::string& name) {
    return {"model." + model.rawValue, model, name, ChatModel::RunAvailability::available};
}

// A chat of `model` with a catalog entry, a budget plan, a runtime offering `knobs` and both
// models among the choices.
struct SettingsPanelHarness {
    ScriptedChatModel model;
    Uuid id;
    // Declared after the model so that it is destroyed before it: the window deletes the panel,
    // its child, while the model the panel was built on still exists.
    QWidget window;
    // Owned by the window through Qt's parent link, and null until show() has run.
    ConversationSettingsView* panel = nullptr;

    explicit SettingsPanelHarness(const ModelID& chatModel,
                                  std::set<std::string> knobs = {"expertReadAhead", "expertPoolSlots"}) {
        Conversation& chat = model.addConversation("Trip", chatModel);
        // The token limit and budget stored here are repeated in the plan below, so chat and plan
        // agree at the start.
        chat.settings.maximumNewTokens = 512;
        chat.settings.memoryBudgetBytes = 8 * settingsPanelGB;
        id = chat.id;
        const auto entry = CatalogFixtures::shared().entry(chatModel);
        // A model without a catalog entry gets neither entry nor plan. The test of an unlisted
        // model relies on this when it expects no memory dial.
        if (entry) {
            model.catalog.emplace(chatModel, *entry);
            model.plans.emplace(id, BudgetPlan(chatModel, entry->descriptor.displayName, entry->memory,
                                               8 * settingsPanelGB, 512, 64 * settingsPanelGB, std::nullopt, 1));
        }
        RunnerCapabilities capabilities;
        capabilities.model = chatModel;
        capabilities.supportedKnobs = std::move(knobs);
        // The largest answer this runtime takes; a larger typed limit is brought down to it, as
        // when 99999 becomes 4096.
        capabilities.maximumNewTokens = 4096;
        model.runtimes[chatModel] = capabilities;
        // Both choices are offered whatever the chat's own model is. Their order matters: tests
        // pick DeepSeek by index 1.
        model.pickerChoices = {settingsPanelChoice(ModelID::qwen4_35bA3b, "Qwen4 35B A3B"),
                               settingsPanelChoice(ModelID::deepseekV41Flash, "DeepSeek V4.1 Flash")};
    }
    // The harness adds a single conversation, so the front one is the chat shown. A change made
    // through this reference needs publish() once the panel is built.
    Conversation& chat() { return model.conversations.front(); }
    // Call this after the model has been arranged, since the panel is built from what it finds
    // then. Processing events lets the pending show and layout run before a test looks at the
    // widgets.
    void show() {
        panel = new ConversationSettingsView(model, id, &window);
        panel->resize(420, 900);
        window.resize(420, 900);
        window.show();
        QApplication::processEvents();
    }
    // The running conversation stays set to this chat in both directions; the run state alone
    // tells running from idle. It publishes and processes events, so the panel has caught up on
    // return.
    void setRunning(bool running) {
        model.runningConversation = id;
        model.run.state = running ? RunSnapshot::State::running() : RunSnapshot::State::idle();
        model.publish();
        QApplication::processEvents();
    }
};

TEST(ChatSettingsModelChoices, ListedOrAMenuWithItsTitle) {
    const auto qwen = settingsPanelChoice(ModelID::qwen4_35bA3b, "Qwen4");
    // A choice may have no model. It must be left out of the entries: {noModel, qwen} gives 1
    // entry, not 2.
    ChatModel::ModelPickerChoice noModel{"model.none", std::nullopt, "Nothing", ChatModel::RunAvailability::available};
    struct Case {
        const char* name;
        std::vector<ChatModel::ModelPickerChoice> choices;
        ModelID chatModel;
        bool listed;
        const char* menuTitle;
        bool menuEnabled;
        std::size_t entries;
    };
    // The title is filled in even when the model is listed. It changes, and the menu is disabled,
    // when there are no choices at all, not when the chat's model is missing from them.
    const std::vector<Case> cases = {
        {"listed", {qwen}, ModelID::qwen4_35bA3b, true, "Choose model", true, 1},
        {"unlisted model", {qwen}, ModelID::deepseekV41Flash, false, "Choose model", true, 1},
        {"no choices", {}, ModelID::qwen4_35bA3b, false, "No verified models", false, 0},
        {"a choice without a model contributes nothing",
         {noModel, qwen},
         ModelID{"other"},
         false,
         "Choose model",
         true,
         1},
    };
    for (const auto& c : cases) {
        const auto presentation = ModelChoicePresentation::make(c.choices, c.chatModel);
        EXPECT_EQ(presentation.listed, c.listed) << c.name;
        EXPECT_EQ(presentation.menuTitle.toStdString(), c.menuTitle) << c.name;
        EXPECT_EQ(presentation.menuEnabled, c.menuEnabled) << c.name;
        EXPECT_EQ(presentation.entries.size(), c.entries) << c.name;
    }
}

TEST(ChatSettingsReadiness, ReadyOrUnavailableWithTheReason) {
    struct Case {
        const char* name;
        ChatModel::RunAvailability availability;
        const char* status;
        std::optional<std::string> detail;
    };
    using A = ChatModel::RunAvailability;
    const std::vector<Case> cases = {
        {"available", A::available, "Ready", std::nullopt},
        {"not scanned", A::notFoundByScan, "Unavailable", "Not found in scanned storage"},
        {"unverified", A::unverifiedArtifact, "Unavailable", "The scanned files are not fully verified"},
    };
    for (const auto& c : cases) {
        const auto readiness = ReadinessPresentation::make(c.availability);
        EXPECT_EQ(readiness.status.toStdString(), c.status) << c.name;
        // The optional text is turned into an optional std::string so that a missing detail and a
        // wrong one both compare and print plainly.
        EXPECT_EQ(readiness.detail ? std::optional<std::string>(readiness.detail->toStdString()) : std::nullopt,
                  c.detail)
            << c.name;
        EXPECT_TRUE(CVSymbols::has(readiness.symbol)) << c.name;
    }
    // These names are checked literally, whichever symbols the cases above return.
    for (const char* name : {"lock.fill", "arrow.counterclockwise", "exclamationmark.circle.fill"})
        EXPECT_TRUE(CVSymbols::has(name)) << name;
}

TEST(ConversationSettingsViewWidget, MissingChatShowsOnlyTheEmptyState) {
    ScriptedChatModel model;
    QWidget window;
    // The model holds no conversation, so a random id can't match one.
    auto* panel = new ConversationSettingsView(model, Uuid::random(), &window);
    window.show();
    QApplication::processEvents();
    ASSERT_NE(panel->emptyState(), nullptr);
    EXPECT_EQ(panel->responseLimit(), nullptr);
    EXPECT_EQ(panel->modelPicker(), nullptr);
    EXPECT_TRUE(panel->contentOrder().empty());
    // Building and showing the panel must not write to the model.
    EXPECT_TRUE(model.calls.empty());
}

TEST(ConversationSettingsViewWidget, CardsFollowTheModelAndItsRuntime) {
    struct Case {
        const char* name;
        ModelID model;
        std::set<std::string> knobs;
        bool thinking;
        std::vector<std::string> rows;
        int dividers;
    };
    // The thinking control follows the model, while the expert rows follow the knobs the runtime
    // offers. A knob such as queueDepth is supported by the runtime but gets no expert row.
    const std::vector<Case> cases = {
        {"Qwen4 with both knobs",
         ModelID::qwen4_35bA3b,
         {"expertReadAhead", "expertPoolSlots"},
         true,
         {"expertReadAhead", "expertPoolSlots"},
         2},
        {"pool-only runtime", ModelID::deepseekV41Flash, {"expertPoolSlots"}, false, {"expertPoolSlots"}, 1},
        {"no expert knobs", ModelID::deepseekV41Flash, {"queueDepth"}, false, {}, 0},
    };
    for (const auto& c : cases) {
        SettingsPanelHarness harness(c.model, c.knobs);
        harness.show();
        ConversationSettingsView* panel = harness.panel;
        EXPECT_EQ(panel->thinking() != nullptr, c.thinking) << c.name;
        std::vector<std::string> rows;
        // Rows are collected in the order the panel lists them, so the comparison checks their
        // order as well as their names.
        for (auto* row : panel->expertRows()) rows.push_back(row->objectName().toStdString());
        EXPECT_EQ(rows, c.rows) << c.name;
        EXPECT_EQ(panel->generationDividers(), c.dividers) << c.name;
        EXPECT_NE(panel->memoryDial(), nullptr) << c.name;
        EXPECT_NE(panel->modelPicker(), nullptr) << c.name;
        EXPECT_EQ(panel->lockNotice(), nullptr) << c.name;
    }
}

// A chat's refused budget is shown beside its composer, with its raise; the chat settings' dial
// shows no second card for it, while a turn runs or not, and the dial itself still plans no run.
TEST(ConversationSettingsViewWidget, TheDialLeavesARefusedBudgetsCardToTheComposer) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "idle");
        SettingsPanelHarness harness(ModelID::qwen4_35bA3b);
        // A reference into the model's plans, so assigning to it swaps the plan before show()
        // builds the panel.
        BudgetPlan& plan = harness.model.plans.at(harness.id);
        plan = budgettesting::layers61Plan(5 * budgettesting::GB);
        // Guards the fixture: if this plan were not refused, a missing card would prove nothing.
        ASSERT_TRUE(plan.refusal());
        harness.show();
        if (running) harness.setRunning(true);
        MemoryDialView* dial = harness.panel->memoryDial();
        ASSERT_NE(dial, nullptr);
        // The dial still holds the refused plan, so the missing card below isn't explained by the
        // refusal being lost on the way.
        EXPECT_TRUE(dial->plan().refusal());
        EXPECT_EQ(dial->refusalCard(), nullptr);
    }
}

TEST(ConversationSettingsViewWidget, UnlistedModelShowsTheMenuAndNoChoicesDisableIt) {
    // This id matches neither of the two choices, so the panel has to offer a menu in place of the
    // picker.
    SettingsPanelHarness harness(ModelID{"unlisted-model"});
    harness.model.pickerChoices[0].displayName = "Qwen & <b>Co</b>";
    harness.show();
    ASSERT_NE(harness.panel->modelMenu(), nullptr);
    EXPECT_EQ(harness.panel->modelPicker(), nullptr);
    EXPECT_EQ(harness.panel->modelMenu()->text().toStdString(), "Choose model");
    EXPECT_TRUE(harness.panel->modelMenu()->isEnabled());
    // iconText() falls back to the action's text with mnemonic marks removed, so a lone & would
    // vanish from it. Finding it here shows that the menu treats the name as literal text.
    EXPECT_EQ(harness.panel->modelMenu()->menu()->actions().at(0)->iconText().toStdString(), "Qwen & <b>Co</b>");
    // Action 1 is the second choice of the harness, DeepSeek.
    harness.panel->modelMenu()->menu()->actions().at(1)->trigger();
    EXPECT_EQ(harness.model.calls, std::vector<std::string>{"setModel deepseek-v41-flash"});
    // No plan was made for this model, so there is nothing for a dial to show.
    EXPECT_EQ(harness.panel->memoryDial(), nullptr);

    harness.model.pickerChoices.clear();
    harness.model.publish();
    QApplication::processEvents();
    // The menu is asked for again after the refresh, because a pointer taken earlier might belong
    // to a widget that has been replaced.
    ASSERT_NE(harness.panel->modelMenu(), nullptr);
    EXPECT_EQ(harness.panel->modelMenu()->text().toStdString(), "No verified models");
    EXPECT_FALSE(harness.panel->modelMenu()->isEnabled());
}

// Qt controls can emit change signals when code sets their value. A refresh must not mistake these
// for edits and write the values back to the model.
TEST(ConversationSettingsViewWidget, ARefreshWithChangedValuesWritesNothing) {
    SettingsPanelHarness harness(ModelID::qwen4_35bA3b);
    harness.show();
    Conversation& chat = harness.chat();
    chat.settings.maximumNewTokens = 900;
    chat.settings.reasoningEffort = "low";
    chat.settings.expertReadAhead = 3;
    chat.settings.expertPoolSlots = 40;
    chat.settings.deterministicReadAheadLayers = 0;
    // The chat's ceiling of 2048 is below the runtime's 4096, and the caption has to name the
    // lower number.
    harness.model.ceilings[harness.id] = 2048;
    harness.model.plans.at(harness.id) = harness.model.plans.at(harness.id).withBudget(9 * settingsPanelGB);
    harness.model.publish();
    QApplication::processEvents();
    // The streamed call is evaluated only when the check fails, and then the list has a first
    // element, so front() is valid.
    EXPECT_TRUE(harness.model.calls.empty()) << harness.model.calls.front();
    EXPECT_EQ(harness.panel->responseLimit()->field()->text().toStdString(), "900");
    EXPECT_EQ(harness.panel->responseLimit()->captionText().toStdString(), "1 to 2,048 tokens");
    EXPECT_TRUE(harness.panel->thinking()->toggle()->isChecked());
    EXPECT_EQ(harness.panel->expertRows()[0]->valueShown().toStdString(), "3");
    EXPECT_EQ(harness.panel->expertRows()[1]->valueShown().toStdString(), "40");
    EXPECT_EQ(harness.panel->memoryDial()->plan().budgetBytes, 9 * settingsPanelGB);
}

TEST(ConversationSettingsViewWidget, EachControlWritesItsOneCall) {
    SettingsPanelHarness harness(ModelID::qwen4_35bA3b);
    // Thinking starts switched on, so the click below has to write "off".
    harness.chat().settings.reasoningEffort = "low";
    harness.show();
    ConversationSettingsView* panel = harness.panel;

    // Emits the signal of a user's choice without moving the current index, so the panel must act
    // on the index it is handed.
    panel->modelPicker()->activated(1);
    QTest::mouseClick(panel->thinking()->toggle(), Qt::LeftButton);
    // The harness leaves both expert values at their defaults. The first step up from there writes
    // 1 for read-ahead and 2 for pool slots.
    QTest::mouseClick(panel->expertRows()[0]->stepUp(), Qt::LeftButton);
    QTest::mouseClick(panel->expertRows()[1]->stepUp(), Qt::LeftButton);
    IntegerField* field = panel->responseLimit()->field();
    field->setFocus();
    field->selectAll();
    // Typing alone writes nothing; Return commits the field, and 99999 is cut to the runtime's
    // 4096.
    QTest::keyClicks(field, "99999");
    QTest::keyClick(field, Qt::Key_Return);
    panel->memoryDial()->commit(12 * settingsPanelGB);
    // Comparing the full list checks the order of the writes and that no control made a second
    // call.
    EXPECT_EQ(harness.model.calls,
              (std::vector<std::string>{"setModel deepseek-v41-flash", "setThinking off", "setExpertReadAhead 1",
                                        "setExpertPoolSlots 2", "setMaximumNewTokens 4096",
                                        "updateConversationSettings 12000000000"}));
}

TEST(ConversationSettingsViewWidget, ARefusedModelChoiceShowsTheStoredModelAgain) {
    SettingsPanelHarness harness(ModelID::qwen4_35bA3b);
    harness.show();
    QComboBox* picker = harness.panel->modelPicker();
    // setCurrentIndex changes what the picker displays, and activated reports it as the user's
    // choice. Together they must lead to a single call.
    picker->setCurrentIndex(1);
    picker->activated(1);
    EXPECT_EQ(harness.model.calls, std::vector<std::string>{"setModel deepseek-v41-flash"});
    // The call was recorded but the chat's stored model did not change, so the picker has to go
    // back from the refused choice to the stored one.
    EXPECT_EQ(picker->currentText().toStdString(), "Qwen4 35B A3B");
}

TEST(ConversationSettingsViewWidget, LockedShowsTheNoticeFirstAndTakesNoInput) {
    SettingsPanelHarness harness(ModelID::qwen4_35bA3b);
    // With a pool size stored, the disabled reset button below can't be put down to there being no
    // value to reset.
    harness.chat().settings.expertPoolSlots = 8;
    harness.show();
    // The run starts after the panel is shown, so the lock arrives by a refresh of the existing
    // panel.
    harness.setRunning(true);
    ConversationSettingsView* panel = harness.panel;
    ASSERT_NE(panel->lockNotice(), nullptr);
    // front() on an empty list is undefined, so the test stops here if there is no content.
    ASSERT_FALSE(panel->contentOrder().empty());
    EXPECT_EQ(panel->contentOrder().front(), panel->lockNotice());
    EXPECT_FALSE(panel->modelPicker()->isEnabled());
    EXPECT_FALSE(panel->responseLimit()->field()->isEnabled());
    EXPECT_FALSE(panel->thinking()->toggle()->isEnabled());
    EXPECT_FALSE(panel->expertKnobs()->isEnabled());
    EXPECT_FALSE(panel->expertRows()[1]->reset()->isEnabled());
    // The dial is made read-only, where the other controls are disabled.
    EXPECT_TRUE(panel->memoryDial()->isReadOnly());

    QTest::mouseClick(panel->thinking()->toggle(), Qt::LeftButton);
    QTest::mouseClick(panel->expertRows()[1]->stepUp(), Qt::LeftButton);
    QTest::mouseClick(panel->expertRows()[1]->reset(), Qt::LeftButton);
    // A direct call passes by the event handling that stops clicks on disabled widgets, so the
    // dial itself has to turn it down while read-only.
    panel->memoryDial()->commit(20 * settingsPanelGB);
    EXPECT_TRUE(harness.model.calls.empty()) << harness.model.calls.front();

    harness.setRunning(false);
    EXPECT_EQ(panel->lockNotice(), nullptr);
    EXPECT_TRUE(panel->responseLimit()->field()->isEnabled());
    EXPECT_TRUE(panel->expertKnobs()->isEnabled());
    // No effort is stored, so the first click that counts writes "on". A single recorded call also
    // shows that the clicks made under the lock were dropped and not kept for later.
    QTest::mouseClick(panel->thinking()->toggle(), Qt::LeftButton);
    EXPECT_EQ(harness.model.calls, std::vector<std::string>{"setThinking on"});
}

TEST(ConversationSettingsViewWidget, ACeilingBelowTwoCannotBeEdited) {
    SettingsPanelHarness harness(ModelID::deepseekV41Flash);
    // A range of 1 to 1 leaves nothing to choose, so the field is disabled. The chat keeps its
    // stored 512, and the caption names both numbers.
    harness.model.ceilings[harness.id] = 1;
    harness.show();
    EXPECT_FALSE(harness.panel->responseLimit()->field()->isEnabled());
    EXPECT_EQ(harness.panel->responseLimit()->captionText().toStdString(),
              "1 to 1 tokens fit now; this chat asks for 512");
}

}  // namespace
}  // namespace corvane
