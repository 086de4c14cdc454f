// The assembled window over a state that runs scripted chat turns: typing in the composer and
// Ctrl+Return sends once, and Ctrl+. (with the composer focused) asks the run to stop once, through
// the menu's Stop, which owns the key.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/orchestration/TurnRefusals.hpp"
#include "app/testing/ChatTurnHarness.hpp"
#include "display-text/CVFormat.hpp"
#include "ui/cards/RefusalCard.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ComposerArea.hpp"
#include "ui/chat/ComposerBar.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/NoticeBanner.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/MacRootView.hpp"

namespace corvane {
namespace {

using testing::ChatTurnHarness;

// The services of a window over the harness's state.
ShellServices shellWindowTurnServices(ChatTurnHarness& h) {
    ShellServices services;
    services.model = h.model;
    services.chat = std::make_shared<AppChatModel>(h.model);
    return services;
}

// Shows the window and focuses its open chat's composer field; none when either is missing.
QPlainTextEdit* shellWindowTurnComposer(CorvaneWindow& window) {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || window.layout() == nullptr) return nullptr;
    ConversationView* chat = window.layout()->conversation();
    if (chat == nullptr) return nullptr;
    auto* field = chat->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    if (field == nullptr) return nullptr;
    window.activateWindow();
    field->setFocus();
    return field;
}

// Ends the running turn with `end` (given a summary of the K3 run) and lets the state settle.
template <typename End>
void shellWindowTurnEnd(ChatTurnHarness& h) {
    RunSummary summary;
    summary.handle = RunHandleID::random();
    summary.model = ModelID::kimiK3;
    h.yield(RunEvent{End{summary}});
    ASSERT_TRUE(h.pumpUntilIdle());
    h.harness.settle();
}

TEST(ShellWindowTurn, EachShortcutActsOnceWithTheComposerFocused) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    h.model->openConversation(id);
    const ShellServices services = shellWindowTurnServices(h);
    {
        CorvaneWindow window(services, [] {});
        QPlainTextEdit* field = shellWindowTurnComposer(window);
        ASSERT_NE(field, nullptr);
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

        shellWindowTurnEnd<RunEvent::Cancelled>(h);
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A chat opened in place of another sends with Ctrl+Return at once: the chat it replaced is hidden
// as it is taken down, so that its composer's keys do not make the shortcut ambiguous.
TEST(ShellWindowTurn, CtrlReturnSendsInAChatOpenedInPlaceOfAnother) {
    ChatTurnHarness h;
    const Uuid first = h.addChat();
    const Uuid second = h.addChat();
    h.model->openConversation(first);
    const ShellServices services = shellWindowTurnServices(h);
    {
        CorvaneWindow window(services, [] {});
        ASSERT_NE(shellWindowTurnComposer(window), nullptr);
        h.model->openConversation(second);
        QApplication::processEvents();
        ConversationView* chat = window.layout()->conversation();
        ASSERT_NE(chat, nullptr);
        ASSERT_EQ(chat->conversationID(), second);
        auto* field = chat->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("hello"));
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        QApplication::processEvents();
        ASSERT_TRUE(h.model->isTurnRunning(second)) << "Ctrl+Return sent the new chat's draft";
        EXPECT_EQ(h.model->conversation(second)->messages.size(), 1u);
        shellWindowTurnEnd<RunEvent::Finished>(h);
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The composer field a run disabled takes the keyboard focus back when the run ends, so the next
// prompt can be typed at once; a focus the user moved elsewhere meanwhile stays where it was put.
TEST(ShellWindowTurn, TheComposerHasTheFocusBackWhenATurnEnds) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    h.model->openConversation(id);
    const ShellServices services = shellWindowTurnServices(h);
    {
        CorvaneWindow window(services, [] {});
        QPlainTextEdit* field = shellWindowTurnComposer(window);
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_TRUE(field->hasFocus());
        QWidget* elsewhere = nullptr;
        for (QWidget* child : window.findChildren<QWidget*>()) {
            if (child != field && child->focusPolicy() != Qt::NoFocus && child->isVisible() && child->isEnabled() &&
                !field->parentWidget()->isAncestorOf(child)) {
                elsewhere = child;
                break;
            }
        }
        ASSERT_NE(elsewhere, nullptr) << "a focusable widget outside the composer";

        for (const bool moveFocus : {false, true}) {
            SCOPED_TRACE(moveFocus ? "focus moved during the run" : "focus left alone");
            field->setFocus();
            QTest::keyClicks(field, QStringLiteral("hello"));
            QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
            QApplication::processEvents();
            ASSERT_TRUE(h.model->isTurnRunning(id));
            EXPECT_FALSE(field->isEnabled()) << "no typing while the turn runs";
            if (moveFocus) elsewhere->setFocus();
            shellWindowTurnEnd<RunEvent::Finished>(h);
            QApplication::processEvents();
            ASSERT_TRUE(field->isEnabled());
            if (moveFocus) {
                EXPECT_TRUE(elsewhere->hasFocus()) << "the user's focus stays where it was put";
            } else {
                EXPECT_TRUE(field->hasFocus()) << "typing goes on in the composer";
                QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("again"));
                EXPECT_EQ(field->toPlainText(), QStringLiteral("again"));
                field->clear();
            }
        }
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A pasted prompt the runner refuses before the run (here for the memory it needs, a budget the
// dial admitted) leaves the chat as it was: the text is back in the composer, no message block is
// added, the refusal is the card beside the composer with its raise to what the runner needs and no
// banner repeats it, and a later short prompt runs.
TEST(ShellWindowTurn, ARefusedLongPromptGoesBackToTheComposerAndTheChatGoesOn) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    h.model->openConversation(id);
    const ShellServices services = shellWindowTurnServices(h);
    const std::uint64_t needed = 137ull << 30;
    h.runner->onValidate = [&](const RunRequest& request) {
        if (request.prompt != Prompt::tokenIDs({'o', 'k'}))
            throw RunError(RunError::BudgetBelowMinimum{request.memoryBudgetBytes, needed, ModelID::kimiK3});
    };
    {
        CorvaneWindow window(services, [] {});
        QPlainTextEdit* field = shellWindowTurnComposer(window);
        ASSERT_NE(field, nullptr);
        ConversationView* chat = window.layout()->conversation();
        const QString pasted = QString(2000, QLatin1Char('x'));
        field->insertPlainText(pasted);
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        QApplication::processEvents();
        h.harness.settle();
        QApplication::processEvents();

        EXPECT_FALSE(h.model->isTurnRunning(id));
        EXPECT_TRUE(h.model->conversation(id)->messages.empty()) << "the refused prompt is not stored";
        EXPECT_TRUE(chat->transcript()->blocks().empty()) << "no message block for a turn that never ran";
        EXPECT_EQ(field->toPlainText(), pasted) << "the prompt is back in the composer";
        ASSERT_TRUE(h.model->budgetPlan(*h.model->conversation(id)));
        EXPECT_FALSE(h.model->budgetPlan(*h.model->conversation(id))->refusal()) << "the dial admitted the budget";
        EXPECT_EQ(h.model->runPreparationError(id).value_or(""),
                  budgetRefusalText(needed, h.model->conversation(id)->settings.memoryBudgetBytes));
        RefusalCard* card = chat->composer()->budgetCard();
        ASSERT_NE(card, nullptr) << "the refusal sits beside the composer";
        ASSERT_NE(card->raiseButton(), nullptr);
        EXPECT_EQ(card->raiseButton()->text().toStdString(), "Raise to " + CVFormat::bytes(needed));
        for (NoticeBanner* banner : chat->noticeBanners())
            EXPECT_NE(banner->notice().actionTitle, "Chat settings")
                << "no banner repeats it: " << banner->notice().message;

        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("ok"));
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        QApplication::processEvents();
        ASSERT_TRUE(h.model->isTurnRunning(id)) << "the next prompt runs";
        ASSERT_EQ(h.model->conversation(id)->messages.size(), 1u);
        EXPECT_EQ(h.model->conversation(id)->messages[0].text, "ok");
        shellWindowTurnEnd<RunEvent::Finished>(h);
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace corvane
