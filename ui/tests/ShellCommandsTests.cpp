// The window's menu commands over a real state object: titles, enabled states per run state, and
// each shortcut acting once.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>

#include "app/testing/AppStateHarness.hpp"
#include "app/testing/ChatTurnHarness.hpp"
#include "ui/shell/CorvaneCommands.hpp"

namespace corvane {
namespace {

// Drives the window's menu actions by real key clicks on a focused text field, or by direct
// triggers, and reads the outcome from the model and from the actions' own text and enabled flags.
// One rig sits over a bare state object; the other adds a chat whose run is fed scripted events,
// so a test can hold a run live, end it or make it fail. Both build the commands over a shown,
// active window, since the shortcuts depend on focus, and pump queued work after a key before
// anything is asserted. Run states come from a table whose rows each carry the steps that reach
// the state and the menu expected there.
struct ShellCommandsRig {
    testing::AppStateHarness harness;
    QMainWindow window;
    std::unique_ptr<CorvaneCommands> commands;
    int quits = 0;

    ShellCommandsRig() {
        harness.make();
        // The window takes ownership of its central widget, so the bare new needs no delete. A
        // line edit is used because text fields handle some keys themselves, and the shortcuts
        // have to work with one focused.
        window.setCentralWidget(new QLineEdit);
        commands =
            std::make_unique<CorvaneCommands>(harness.model, nullptr, window.menuBar(), &window, [this] { ++quits; });
        window.resize(1120, 720);
        window.show();
        // A window shortcut matches only while its window is active, so activation and focus come
        // before the first key.
        QApplication::setActiveWindow(&window);
        window.centralWidget()->setFocus();
    }
    // The body runs before any field is destroyed, so the commands go while the window, its menu
    // bar and the model still exist, whatever order the fields are declared in.
    ~ShellCommandsRig() { commands.reset(); }
    AppModel& model() { return *harness.model; }
    // Sends the key to the text field instead of triggering an action, so the shortcut lookup is
    // part of what is tested. Settling afterwards lets queued work finish before the caller
    // asserts.
    void press(int key, Qt::KeyboardModifiers modifiers) {
        QTest::keyClick(window.centralWidget(), static_cast<Qt::Key>(key), modifiers);
        harness.settle();
    }
};

TEST(ShellCommands, PanelItemsAreOffWithoutAConversationAndToggleWithOne) {
    ShellCommandsRig rig;
    EXPECT_FALSE(rig.commands->conversationInformation()->isEnabled());
    // A disabled action ignores its shortcut, so the panel must stay closed here.
    rig.press(Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(rig.model().conversationPanel.get(), std::nullopt);

    // The id is random and no chat was added for it: a conversation destination is enough to
    // enable the item.
    rig.model().destination.set(AppModel::Destination::conversation(Uuid::random()));
    EXPECT_TRUE(rig.commands->conversationInformation()->isEnabled());
    EXPECT_EQ(rig.commands->conversationInformation()->text(), QStringLiteral("Show Conversation Information"));
    rig.press(Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(rig.model().conversationPanel.get(), AppModel::ConversationPanel::chatSettings);
    EXPECT_EQ(rig.commands->conversationInformation()->text(), QStringLiteral("Hide Conversation Information"));
    rig.press(Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(rig.model().conversationPanel.get(), std::nullopt);

    // The panel is closed at this point. Two triggers that toggled would close it again, so ending
    // on the instruments shows that this item only ever opens its panel, unlike the one above.
    rig.commands->instrumentsPanel()->trigger();
    rig.commands->instrumentsPanel()->trigger();
    EXPECT_EQ(rig.model().conversationPanel.get(), AppModel::ConversationPanel::instruments);
}

struct ShellShortcutCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    AppModel::SettingsSection section;
};

class ShellCommandShortcuts : public ::testing::TestWithParam<ShellShortcutCase> {};

TEST_P(ShellCommandShortcuts, OpenTheirSettingsSection) {
    ShellCommandsRig rig;
    // The fresh rig has not been sent to settings by anything else, so the destination and the
    // section both come from this one key.
    rig.press(GetParam().key, GetParam().modifiers);
    EXPECT_EQ(rig.model().destination.get(), AppModel::Destination::settings());
    EXPECT_EQ(rig.model().settingsSection.get(), GetParam().section);
}

// The last argument turns each row's name into the test's suffix. GoogleTest takes only letters,
// digits and underscores there and needs the names to be unique, so the keys are spelled out, as
// in CtrlCommaGeneral.
INSTANTIATE_TEST_SUITE_P(Keys, ShellCommandShortcuts,
                         ::testing::Values(ShellShortcutCase{"CtrlTwoModels", Qt::Key_2, Qt::ControlModifier,
                                                             AppModel::SettingsSection::models},
                                           ShellShortcutCase{"CtrlCommaGeneral", Qt::Key_Comma, Qt::ControlModifier,
                                                             AppModel::SettingsSection::general}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShellCommands, IdleRunStopIsOffRegenerateOnQuitOnceUpdatesDisabled) {
    ShellCommandsRig rig;
    EXPECT_EQ(rig.commands->stop()->text(), QStringLiteral("Stop"));
    EXPECT_FALSE(rig.commands->stop()->isEnabled());
    EXPECT_TRUE(rig.commands->regenerate()->isEnabled());
    rig.press(Qt::Key_Period, Qt::ControlModifier);  // with the text field focused: nothing to stop
    EXPECT_FALSE(rig.model().run().isStopping());
    // The rig's quit callback only counts, so the test goes on after Ctrl+Q, and a shortcut that
    // acted twice would show as 2.
    rig.press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(rig.quits, 1);
    EXPECT_FALSE(rig.commands->checkForUpdates()->isEnabled());
    EXPECT_EQ(rig.commands->checkForUpdates()->toolTip(),
              QStringLiteral("This build has no update feed, so updates are disabled."));
    // An empty catalog has no ready model for a new chat.
    EXPECT_FALSE(rig.commands->newChat()->isEnabled());
}

// Fills the summary that a Finished or Cancelled event must carry. The handle is random on each
// call, so nothing here may rely on it matching the run that was started.
RunSummary shellCommandsSummary() {
    RunSummary summary;
    summary.handle = RunHandleID::random();
    summary.model = ModelID::kimiK3;
    summary.wallSeconds = 1;
    summary.budgetRespected = true;
    return summary;
}

// A window with the menus over a state that runs scripted turns of one chat.
struct ShellCommandsTurnRig {
    testing::ChatTurnHarness h;
    // Calls into the harness while the fields are being initialized, so it has to stay declared
    // after it.
    Uuid id = h.addChat();
    QMainWindow window;
    std::unique_ptr<CorvaneCommands> commands;

    ShellCommandsTurnRig() {
        h.model->openConversation(id);
        window.setCentralWidget(new QLineEdit);
        commands = std::make_unique<CorvaneCommands>(h.model, nullptr, window.menuBar(), &window, [] {});
        window.show();
        QApplication::setActiveWindow(&window);
        window.centralWidget()->setFocus();
    }
    ~ShellCommandsTurnRig() {
        commands.reset();
        // The Running and Stopping rows end with a run still live. A scripted Cancelled event ends
        // it, and the wait lets the model see that before the harness is torn down.
        if (h.model->run().snapshot().state.isLive()) {
            h.yield(RunEvent{RunEvent::Cancelled{shellCommandsSummary()}});
            h.pumpUntilIdle();
        }
        h.harness.settle();
    }
    // Asks the model again at each call, which lets the waiting loops below notice a change.
    const RunSnapshot::State& state() { return h.model->run().snapshot().state; }
    // Starts a turn and waits for Running. No event is yielded, so the run stays live until the
    // caller yields an ending; false means it never started.
    bool send() {
        h.model->sendPrompt("hello", id);
        return h.harness.main.pumpUntil([&] { return state().is<RunSnapshot::State::Running>(); });
    }
    void press(int key, Qt::KeyboardModifiers modifiers) {
        QTest::keyClick(window.centralWidget(), static_cast<Qt::Key>(key), modifiers);
        // Drains the main queue without waiting for the run to go idle, because the Stopping row
        // presses a key and then inspects a run that is still live.
        h.harness.main.drain();
    }
};

struct ShellRunStateCase {
    const char* name;
    // Brings the run to the state; false when it could not.
    std::function<bool(ShellCommandsTurnRig&)> reach;
    // Checks the state apart from what reach reports. Idle and Refused return true without
    // looking, so this is what proves those rows are where they claim to be.
    std::function<bool(const RunSnapshot::State&)> reached;
    const char* stopTitle;
    bool stopEnabled;
    bool regenerateEnabled;
};

class ShellCommandRunStates : public ::testing::TestWithParam<ShellRunStateCase> {};

TEST_P(ShellCommandRunStates, StopAndRegenerateFollowTheRun) {
    ShellCommandsTurnRig rig;
    // Both checks are fatal: menu expectations mean nothing if the run is in another state.
    ASSERT_TRUE(GetParam().reach(rig));
    ASSERT_TRUE(GetParam().reached(rig.state()));
    EXPECT_EQ(rig.commands->stop()->text().toStdString(), GetParam().stopTitle);
    EXPECT_EQ(rig.commands->stop()->isEnabled(), GetParam().stopEnabled);
    EXPECT_EQ(rig.commands->regenerate()->isEnabled(), GetParam().regenerateEnabled);
}

// Gives each state a plain function that fits the table's std::function field, so a row names its
// state as a template argument.
template <class Case>
bool shellRunIs(const RunSnapshot::State& state) {
    return state.is<Case>();
}

// Plays a whole turn: start, one ending event, wait for idle. False tells that the run did not
// start or did not come to rest.
bool shellRunEnds(ShellCommandsTurnRig& rig, RunEvent event) {
    if (!rig.send()) return false;
    rig.h.yield(std::move(event));
    return rig.h.pumpUntilIdle();
}

// Stop is enabled only in the Running row, and Regenerate is off only in Running and Stopping, the
// two rows with a live run. An ended run, however it ended, offers the same pair as Idle.
INSTANTIATE_TEST_SUITE_P(
    States, ShellCommandRunStates,
    ::testing::Values(
        ShellRunStateCase{"Idle", [](ShellCommandsTurnRig&) { return true; }, shellRunIs<RunSnapshot::State::Idle>,
                          "Stop", false, true},
        ShellRunStateCase{"Running", [](ShellCommandsTurnRig& rig) { return rig.send(); },
                          shellRunIs<RunSnapshot::State::Running>, "Stop", true, false},
        ShellRunStateCase{"Stopping",
                          [](ShellCommandsTurnRig& rig) {
                              if (!rig.send()) return false;
                              // Only asks for the stop. No Cancelled event follows, so the state's
                              // type is still Running while isStopping is true, and the title is
                              // what tells the two rows apart.
                              rig.press(Qt::Key_Period, Qt::ControlModifier);
                              return rig.h.model->run().isStopping();
                          },
                          shellRunIs<RunSnapshot::State::Running>, "Stopping\u2026", false, false},
        ShellRunStateCase{"Finished",
                          [](ShellCommandsTurnRig& rig) {
                              return shellRunEnds(rig, RunEvent{RunEvent::Finished{shellCommandsSummary()}});
                          },
                          shellRunIs<RunSnapshot::State::Finished>, "Stop", false, true},
        ShellRunStateCase{"Cancelled",
                          [](ShellCommandsTurnRig& rig) {
                              return shellRunEnds(rig, RunEvent{RunEvent::Cancelled{shellCommandsSummary()}});
                          },
                          shellRunIs<RunSnapshot::State::Cancelled>, "Stop", false, true},
        ShellRunStateCase{"Halted",
                          [](ShellCommandsTurnRig& rig) {
                              if (!rig.send()) return false;
                              // Closes the event stream with an error in place of an ending event;
                              // that is what makes the run Halted and not Finished or Cancelled.
                              rig.h.runner->events().finish(std::make_exception_ptr(std::runtime_error("disk gone")));
                              return rig.h.pumpUntilIdle();
                          },
                          shellRunIs<RunSnapshot::State::Halted>, "Stop", false, true},
        ShellRunStateCase{"Refused",
                          [](ShellCommandsTurnRig& rig) {
                              // Set before the prompt goes out, so that validation fails. The
                              // rig's send is no use here, since it waits for a Running state that
                              // a refused prompt does not reach.
                              rig.h.runner->validateError = std::make_exception_ptr(std::runtime_error("no"));
                              rig.h.model->sendPrompt("hello", rig.id);
                              rig.h.harness.settle();
                              return true;
                          },
                          shellRunIs<RunSnapshot::State::Refused>, "Stop", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellCommands, EachTurnShortcutActsOnce) {
    ShellCommandsTurnRig rig;
    int regenerations = 0;
    int refreshes = 0;
    int newChats = 0;
    // Counting the signals catches a double firing that the model could hide, such as setting the
    // same panel twice.
    QObject::connect(rig.commands->regenerate(), &QAction::triggered, [&] { ++regenerations; });
    QObject::connect(rig.commands->refreshModels(), &QAction::triggered, [&] { ++refreshes; });
    QObject::connect(rig.commands->newChat(), &QAction::triggered, [&] { ++newChats; });
    // Regenerate needs a turn to run again, so one is finished first. The message count taken next
    // is the baseline for telling a replaced reply from an added one.
    ASSERT_TRUE(shellRunEnds(rig, RunEvent{RunEvent::Finished{shellCommandsSummary()}}));
    const std::size_t messages = rig.h.model->conversation(rig.id)->messages.size();

    rig.press(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(regenerations, 1);
    // The key press only drains the queue, so the new run has to be waited for before an event is
    // yielded to it.
    ASSERT_TRUE(rig.h.harness.main.pumpUntil([&] { return rig.state().is<RunSnapshot::State::Running>(); }))
        << "the last turn runs again";
    rig.h.yield(RunEvent{RunEvent::Finished{shellCommandsSummary()}});
    ASSERT_TRUE(rig.h.pumpUntilIdle());
    EXPECT_EQ(rig.h.model->conversation(rig.id)->messages.size(), messages) << "the reply was replaced, not added";

    // The same letter without Shift. The regeneration count must stay at 1, which shows the two
    // shortcuts are kept apart.
    rig.press(Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(regenerations, 1);

    const std::size_t chats = rig.h.model->conversations.get().size();
    ASSERT_TRUE(rig.commands->newChat()->isEnabled()) << "the verified model is ready";
    rig.press(Qt::Key_N, Qt::ControlModifier);
    rig.h.harness.settle();
    EXPECT_EQ(newChats, 1);
    EXPECT_EQ(rig.h.model->conversations.get().size(), chats + 1);

    rig.h.model->destination.set(AppModel::Destination::conversation(rig.id));
    rig.press(Qt::Key_I, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(rig.h.model->conversationPanel.get(), AppModel::ConversationPanel::instruments);
}

}  // namespace
}  // namespace corvane
