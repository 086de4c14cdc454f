// The assembled window over a state that runs scripted chat turns: typing in the composer and
// Ctrl+Return sends once, and Ctrl+. (with the composer focused) asks the run to stop once, through
// the menu's Stop, which owns the key.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include "app/testing/ChatTurnHarness.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/chat/ComposerArea.hpp"
#include "ui/chat/ComposerBar.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/MacRootView.hpp"

namespace corvane {
namespace {

using testing::ChatTurnHarness;

TEST(ShellWindowTurn, EachShortcutActsOnceWithTheComposerFocused) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    h.model->openConversation(id);
    ShellServices services;
    services.model = h.model;
    services.chat = std::make_shared<AppChatModel>(h.model);
    {
        CorvaneWindow window(services, [] {});
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_NE(window.layout(), nullptr);
        ConversationView* chat = window.layout()->conversation();
        ASSERT_NE(chat, nullptr);
        auto* field = chat->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
        ASSERT_NE(field, nullptr);
        window.activateWindow();
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("hello"));
        QApplication::processEvents();
        EXPECT_EQ(h.model->drafts.get().at(id), "hello");

        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        QApplication::processEvents();
        ASSERT_TRUE(h.model->isTurnRunning(id)) << "Ctrl+Return sent the draft";
        EXPECT_EQ(h.model->conversation(id)->messages.size(), 1u) << "sent once";

        int stops = 0;
        QObject::connect(window.commands()->stop(), &QAction::triggered, [&] { ++stops; });
        QTest::keyClick(field, Qt::Key_Period, Qt::ControlModifier);
        QApplication::processEvents();
        EXPECT_EQ(stops, 1) << "the menu's Stop owns Ctrl+.";
        EXPECT_TRUE(h.model->isStopping(id));

        RunSummary summary;
        summary.handle = RunHandleID::random();
        summary.model = ModelID::kimiK3;
        h.yield(RunEvent{RunEvent::Cancelled{summary}});
        ASSERT_TRUE(h.pumpUntilIdle());
        h.harness.settle();
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace corvane
