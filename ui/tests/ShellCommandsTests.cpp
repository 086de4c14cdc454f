// The window's menu commands over a real state object: titles, enabled states and each shortcut
// acting once.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>

#include "app/testing/AppStateHarness.hpp"
#include "ui/shell/CorvaneCommands.hpp"

namespace corvane {
namespace {

struct ShellCommandsRig {
    testing::AppStateHarness harness;
    QMainWindow window;
    std::unique_ptr<CorvaneCommands> commands;
    int quits = 0;

    ShellCommandsRig() {
        harness.make();
        window.setCentralWidget(new QLineEdit);
        commands =
            std::make_unique<CorvaneCommands>(harness.model, nullptr, window.menuBar(), &window, [this] { ++quits; });
        window.resize(1120, 720);
        window.show();
        QApplication::setActiveWindow(&window);
        window.centralWidget()->setFocus();
    }
    ~ShellCommandsRig() { commands.reset(); }
    AppModel& model() { return *harness.model; }
    void press(int key, Qt::KeyboardModifiers modifiers) {
        QTest::keyClick(window.centralWidget(), static_cast<Qt::Key>(key), modifiers);
        harness.settle();
    }
};

TEST(ShellCommands, PanelItemsAreOffWithoutAConversationAndToggleWithOne) {
    ShellCommandsRig rig;
    EXPECT_FALSE(rig.commands->conversationInformation()->isEnabled());
    rig.press(Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(rig.model().conversationPanel.get(), std::nullopt);

    rig.model().destination.set(AppModel::Destination::conversation(Uuid::random()));
    EXPECT_TRUE(rig.commands->conversationInformation()->isEnabled());
    EXPECT_EQ(rig.commands->conversationInformation()->text(), QStringLiteral("Show Conversation Information"));
    rig.press(Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(rig.model().conversationPanel.get(), AppModel::ConversationPanel::chatSettings);
    EXPECT_EQ(rig.commands->conversationInformation()->text(), QStringLiteral("Hide Conversation Information"));
    rig.press(Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(rig.model().conversationPanel.get(), std::nullopt);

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
    rig.press(GetParam().key, GetParam().modifiers);
    EXPECT_EQ(rig.model().destination.get(), AppModel::Destination::settings());
    EXPECT_EQ(rig.model().settingsSection.get(), GetParam().section);
}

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
    rig.press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(rig.quits, 1);
    EXPECT_FALSE(rig.commands->checkForUpdates()->isEnabled());
    EXPECT_EQ(rig.commands->checkForUpdates()->toolTip(),
              QStringLiteral("This build has no update feed, so updates are disabled."));
    // An empty catalog has no ready model for a new chat.
    EXPECT_FALSE(rig.commands->newChat()->isEnabled());
}

}  // namespace
}  // namespace corvane
