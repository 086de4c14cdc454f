/*
 * Drives a real ConversationView offscreen from test code against a ScriptedChatModel and checks
 * which model calls its buttons, banners, cards and composer end in. A test arranges model state
 * on a ChatActionScreen, calls show() to build the view from that state, acts through mouse or
 * keyboard events, then compares the strings in model.calls. State changed after show() reaches
 * the view through model.publish(). Work handed to the ManualMainExecutor waits until a test
 * drains it, which lets the verification tests act between the click and the job.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conversations/fixtures/CatalogFixtures.hpp"
#include "display-text/CVFormat.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "ui/cards/RefusalCard.hpp"
#include "ui/chat/ChatButtons.hpp"
#include "ui/chat/ChatTexts.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ComposerArea.hpp"
#include "ui/chat/ComposerBar.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/FullVerificationPrompt.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

namespace corvane {
namespace {

// Decimal gigabyte, so 600 * chatActionGB is 600,000,000,000 bytes. The 64-bit type matters
// because such products do not fit in 32 bits.
constexpr std::uint64_t chatActionGB = 1'000'000'000;

// The view is given references to model and main, so member order matters: members are destroyed
// in reverse, and window goes first while both are still alive. view is a plain pointer that the
// struct never deletes; it is null until show() and must not be used once window is reset.
struct ChatActionScreen {
    ScriptedChatModel model;
    ManualMainExecutor main;
    Uuid id;
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    ConversationView* view = nullptr;

    // Strip density is the baseline because the table expects a starting turn to leave the panel
    // alone at this setting. A case that wants the instruments to open switches the chat to
    // cockpit itself.
    ChatActionScreen() {
        Conversation& chat = model.addConversation("Trip", ModelID::qwen4_35bA3b);
        chat.settings.telemetryDensity = TelemetryDensity::strip;
        id = chat.id;
    }
    // Looks up the first conversation on each call, so it means the chat made in the constructor
    // only while that chat stays at the front of the list.
    Conversation& chat() { return model.conversations.front(); }
    void addPrompt() {
        Message prompt;
        prompt.id = Uuid::random();
        prompt.role = Message::Role::user;
        prompt.text = "Plan a trip";
        chat().messages.push_back(prompt);
    }
    // Puts a user prompt in front of the reply, so the failure belongs to a turn that can be
    // retried. The failure value decides which button the reply offers: interrupted gives "Try
    // this turn again", reviewModel gives "Review model".
    void addFailedReply(MessageFailure failure) {
        addPrompt();
        Message reply;
        reply.id = Uuid::random();
        reply.role = Message::Role::assistant;
        reply.text = "Partial";
        reply.namedError = "the reply failed";
        reply.failure = failure;
        chat().messages.push_back(reply);
    }
    // Leaves the run halted in this chat. The fault is stored both inside the state and in
    // run.fault, so the two agree whichever one is read.
    void halt(RunFault::Kind::Value kind) {
        addPrompt();
        model.runningConversation = id;
        RunFault fault{RunFault::Kind{std::move(kind)}, SystemTime{}, std::nullopt, 0};
        model.run.state = RunSnapshot::State::halted(fault);
        model.run.fault = fault;
    }
    // A plan that keeps everything resident (so a read-ahead depth above 1 is refused) under an
    // 8 TB ceiling.
    void planWith(std::uint64_t budget, std::int64_t readAheadDepth) {
        // emplace does not overwrite, so a second planWith for the same chat would keep the first
        // plan. Call it once per screen.
        model.plans.emplace(id, BudgetPlan(ModelID{"tiny-residency"}, "Tiny", CatalogFixtures::shared().kimiK3.memory,
                                           budget, 8, 8000 * chatActionGB, std::nullopt, readAheadDepth));
    }
    // Registers a copy under the same model the chat uses. With it, "Verify all model files" asks
    // for confirmation first; without it, the same button opens the models settings. The root path
    // reappears in the expected startVerification call.
    void installCopy() {
        DiscoveredArtifact copy;
        copy.rootPath = "/models/qwen4";
        copy.model = ModelID::qwen4_35bA3b;
        copy.expectedBytes = 21'500'000'000;
        model.installed[ModelID::qwen4_35bA3b] = copy;
    }
    // Call this once, after the model is arranged and before button() or click(), which
    // dereference view. Processing events here delivers the pending show, layout and focus events
    // before the test acts.
    void show() {
        view = new ConversationView(model, id, window.get(), &main);
        window->resize(800, 700);
        view->resize(800, 700);
        window->show();
        QApplication::processEvents();
    }
    // The visible button of the screen with this title (the first one met).
    QAbstractButton* button(const QString& title) const {
        // isVisibleTo(view) skips buttons hidden somewhere below the view, so a control that
        // exists but is not offered does not count as found. The search covers nested children
        // too, and text must match exactly.
        for (auto* candidate : view->findChildren<QAbstractButton*>())
            if (candidate->text() == title && candidate->isVisibleTo(view)) return candidate;
        return nullptr;
    }
    // The enabled check turns a click that Qt would silently drop into a clear failure. A failed
    // ASSERT returns from this helper only; the calling test carries on, and its later comparison
    // of calls still runs.
    void click(const QString& title) {
        QAbstractButton* found = button(title);
        ASSERT_NE(found, nullptr) << title.toStdString();
        ASSERT_TRUE(found->isEnabled()) << title.toStdString();
        QTest::mouseClick(found, Qt::LeftButton);
        QApplication::processEvents();
    }
};

// The budget's refusal sits beside the composer once, and only about what would be sent: none with
// nothing typed and nothing refused (a turn just ended), one with a draft, and one after a refused
// send, when the same refusal is not repeated above the chat.
TEST(ChatScreenComposerRefusal, ShownOnceBesideTheComposerOnlyForWhatWouldBeSent) {
    const struct {
        const char* name;
        std::string draft;
        bool refusedSend;
        bool card;
    } cases[] = {
        {"nothing typed", "", false, false},
        {"only white space typed", "  \n ", false, false},
        {"a draft", "a prompt to send", false, true},
        {"a refused send", "", true, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ChatActionScreen s;
        // A budget of one byte makes the plan refuse, and a read-ahead depth of 1 keeps the
        // read-ahead refusal out of the way, so the draft and the refused send alone decide
        // whether the card shows.
        s.planWith(1, 1);
        s.model.drafts[s.id] = each.draft;
        if (each.refusedSend) {
            s.model.preparationErrors[s.id] = "This prompt needs 508 MB; this chat states 281 MB.";
            // Marks the preparation error as a budget refusal and matches the 508 MB named in the
            // message above.
            s.model.preparationBudgetTargets[s.id] = 508'000'000;
        }
        s.show();
        EXPECT_EQ(s.view->composer()->budgetCard() != nullptr, each.card);
        // chatSettings is the action a budget banner carries, so finding it among the notices
        // would mean the refusal appears both above the chat and beside the composer.
        for (const ChatNotice& notice : chatNotices(s.model, s.id))
            EXPECT_NE(notice.action, ChatNoticeAction::chatSettings)
                << "the refusal is not repeated: " << notice.message;
    }
}

// A runner that refuses a budget its dial admitted (a planted fault: the plan runs the stated budget,
// the runner names a larger minimum) is refused in the same place as the dial's own refusal: the card
// beside the composer with its raise to the runner's minimum, and no banner above the chat.
TEST(ChatScreenComposerRefusal, ARunnersRefusalOfAnAdmittedBudgetIsTheComposersCard) {
    ChatActionScreen s;
    const std::uint64_t stated = 600 * chatActionGB;
    s.planWith(stated, 1);
    // Without this precondition the card could come from the plan's own refusal, and the test
    // would no longer show that a runner's refusal reaches the composer.
    ASSERT_FALSE(s.model.plans.at(s.id).refusal()) << "the dial admits the stated budget";
    s.chat().settings.memoryBudgetBytes = stated;
    // 600 GB plus 25 GB gives 625 GB, the figure in the message below. The raise button must offer
    // this amount and send it in bytes.
    const std::uint64_t runnerMinimum = stated + 25 * chatActionGB;
    s.model.preparationErrors[s.id] = "This prompt needs 625 GB; this chat states 600 GB.";
    s.model.preparationBudgetTargets[s.id] = runnerMinimum;
    s.show();
    RefusalCard* card = s.view->composer()->budgetCard();
    ASSERT_NE(card, nullptr) << "the refusal sits beside the composer";
    ASSERT_NE(card->raiseButton(), nullptr);
    EXPECT_EQ(card->raiseButton()->text().toStdString(), "Raise to " + CVFormat::bytes(runnerMinimum));
    for (const ChatNotice& notice : chatNotices(s.model, s.id))
        EXPECT_NE(notice.action, ChatNoticeAction::chatSettings) << "no banner repeats it: " << notice.message;
    QTest::mouseClick(card->raiseButton(), Qt::LeftButton);
    EXPECT_EQ(s.model.calls.back(), "updateConversationSettings " + std::to_string(runnerMinimum));

    // Once the chat states the runner's minimum, the card goes.
    s.chat().settings.memoryBudgetBytes = runnerMinimum;
    // The test does not clear the preparation error or its target. It changes only the stated
    // budget, from 600 GB to 625 GB, and publishing that must be enough to remove the card.
    s.model.publish();
    QApplication::processEvents();
    EXPECT_EQ(s.view->composer()->budgetCard(), nullptr);
}

TEST(ChatScreenActionTable, EveryControlEndsInItsCall) {
    // arrange runs before the view exists and act runs after it is shown. calls is the complete
    // expected list in order, so an empty list asserts that the control reaches the model with
    // nothing.
    struct Case {
        const char* name;
        std::function<void(ChatActionScreen&)> arrange;
        std::function<void(ChatActionScreen&)> act;
        std::vector<std::string> calls;
    };
    // The returned lambda keeps only the pointer, so pass string literals, which outlive the
    // table.
    const auto clickTitle = [](const char* title) {
        return [title](ChatActionScreen& s) { s.click(QString::fromUtf8(title)); };
    };
    const auto nothing = [](ChatActionScreen&) {};
    const std::vector<Case> cases = {
        {"panel button",
         nothing,
         [](ChatActionScreen& s) { QTest::mouseClick(s.view->panelButton(), Qt::LeftButton); },
         {"setConversationPanel chatSettings"}},
        {"reply Chat settings",
         [](ChatActionScreen& s) { s.addFailedReply(MessageFailure::adjustChatSettings); },
         clickTitle("Chat settings"),
         {"setConversationPanel chatSettings"}},
        {"reply Review model",
         [](ChatActionScreen& s) { s.addFailedReply(MessageFailure::reviewModel); },
         clickTitle("Review model"),
         {"openSettings models"}},
        {"reply Try this turn again",
         [](ChatActionScreen& s) { s.addFailedReply(MessageFailure::interrupted); },
         clickTitle("Try this turn again"),
         {"retryTurn"}},
        {"reply Verify without a copy",
         [](ChatActionScreen& s) { s.addFailedReply(MessageFailure::verifyModelFiles); },
         clickTitle("Verify all model files"),
         {"openSettings models"}},
        {"reply Verify with a copy, confirmed",
         [](ChatActionScreen& s) {
             s.addFailedReply(MessageFailure::verifyModelFiles);
             s.installCopy();
         },
         [](ChatActionScreen& s) {
             // With a copy installed this click must only open the prompt. The job starts from the
             // prompt's start button, and the pending request must already be cleared before the
             // executor is drained.
             s.click(QStringLiteral("Verify all model files"));
             ASSERT_TRUE(s.view->pendingFullVerification().has_value());
             ASSERT_TRUE(s.view->verificationPrompt()->dialog()->isVisible());
             QTest::mouseClick(s.view->verificationPrompt()->startButton(), Qt::LeftButton);
             QApplication::processEvents();
             EXPECT_FALSE(s.view->pendingFullVerification().has_value());
             // Runs the work queued by the confirmation; the loop compares the calls right after
             // act returns, so draining has to happen here.
             s.main.drain();
         },
         {"startVerification /models/qwen4 full resumeIfPossible"}},
        {"refused turn card",
         [](ChatActionScreen& s) {
             s.addPrompt();
             s.model.runningConversation = s.id;
             s.model.run.state =
                 RunSnapshot::State::refused(RunError(RunError::BudgetBelowMinimum{1, 2, ModelID::qwen4_35bA3b}));
         },
         clickTitle("Open this chat's settings"),
         {"setConversationPanel chatSettings"}},
        {"halted card Verify",
         [](ChatActionScreen& s) {
             s.halt(RunFault::Kind::ShortRead{"read", "/m/x", 0, 4, 2});
         },
         clickTitle("Verify all model files"),
         {"openSettings models"}},
        {"halted card Review model",
         [](ChatActionScreen& s) { s.halt(RunFault::Kind::StorageInvalidArgument{"bad offset"}); },
         clickTitle("Review model"),
         {"openSettings models"}},
        {"halted card Copy error calls nothing",
         [](ChatActionScreen& s) {
             s.halt(RunFault::Kind::BudgetExceeded{2, 1});
         },
         [](ChatActionScreen& s) {
             // Plants a known value so that a copy can be detected. The check is only that the
             // clipboard changed, not what the copied text says.
             QApplication::clipboard()->setText("old");
             s.click(QStringLiteral("Copy error"));
             EXPECT_NE(QApplication::clipboard()->text().toStdString(), "old");
         },
         {}},
        {"halted card Try this turn again",
         [](ChatActionScreen& s) {
             s.halt(RunFault::Kind::StoragePOSIX{"pread", "/mnt/ModelDrive/q/a.bin", EIO, 3});
         },
         [](ChatActionScreen& s) {
             ASSERT_NE(s.view->transcript()->faultRetryButton(), nullptr);
             QTest::mouseClick(s.view->transcript()->faultRetryButton(), Qt::LeftButton);
         },
         {"retryTurn"}},
        {"halted card retry is off while the chat cannot send",
         [](ChatActionScreen& s) {
             s.halt(RunFault::Kind::StoragePOSIX{"pread", "/mnt/ModelDrive/q/a.bin", EIO, 3});
             s.model.cannotSend.insert(s.id);
         },
         [](ChatActionScreen& s) {
             ASSERT_NE(s.view->transcript()->faultRetryButton(), nullptr);
             EXPECT_FALSE(s.view->transcript()->faultRetryButton()->isEnabled());
             // Qt delivers no click to a disabled button, so the empty call list confirms that the
             // retry cannot be triggered this way.
             QTest::mouseClick(s.view->transcript()->faultRetryButton(), Qt::LeftButton);
         },
         {}},
        {"read-ahead card Use Auto",
         [](ChatActionScreen& s) { s.planWith(4000 * chatActionGB, 2); },
         clickTitle("Use Auto"),
         {"setDeterministicReadAhead auto"}},
        {"read-ahead card Turn Off",
         [](ChatActionScreen& s) { s.planWith(4000 * chatActionGB, 2); },
         clickTitle("Turn Off"),
         {"setDeterministicReadAhead off"}},
        {"budget card raise",
         [](ChatActionScreen& s) {
             // The plan's refusal shows a card only when there is something to send, so the draft
             // is needed for the raise button to exist.
             s.model.drafts[s.id] = "a prompt to send";
             s.planWith(1, 1);
         },
         [](ChatActionScreen& s) {
             QPushButton* raise = s.view->composer()->budgetCard()->raiseButton();
             ASSERT_NE(raise, nullptr);
             QTest::mouseClick(raise, Qt::LeftButton);
             const auto refusal = s.model.plans.at(s.id).refusal();
             ASSERT_TRUE(refusal.has_value());
             ASSERT_EQ(s.model.calls.size(), 1U);
             EXPECT_EQ(s.model.calls[0], "updateConversationSettings " + std::to_string(refusal->neededBytes));
             // The needed byte count comes from the plan at run time and cannot be written in the
             // table. The real call is checked above, then replaced by a marker that the table can
             // name.
             s.model.calls = {"raised"};
         },
         {"raised"}},
        {"loading banner",
         [](ChatActionScreen& s) { s.model.catalogLoading = true; },
         clickTitle("View models"),
         {"openSettings models"}},
        {"unavailable banner",
         [](ChatActionScreen& s) {
             s.model.availability[ModelID::qwen4_35bA3b] = ChatModel::RunAvailability::notFoundByScan;
         },
         clickTitle("Manage models"),
         {"openSettings models"}},
        {"running elsewhere banner",
         [](ChatActionScreen& s) { s.model.runningNotice = "A turn is already running in \u201COther\u201D."; },
         clickTitle("Open running chat"),
         {"openRunningConversation"}},
        {"length refusal banner",
         [](ChatActionScreen& s) {
             // A preparation error picks its banner by what accompanies it: a length refusal
             // offers "New chat", a budget target offers "Chat settings", and an error alone
             // offers "Storage".
             s.model.preparationErrors[s.id] = "too long";
             s.model.lengthRefusals.insert(s.id);
         },
         clickTitle("New chat"),
         {"startNewChat qwen4-35b-a3b"}},
        {"budget preparation banner",
         [](ChatActionScreen& s) {
             s.model.preparationErrors[s.id] = "budget";
             // No plan is set in this case, and the refusal appears as a banner. In the refusal
             // tests above, which do set one, the composer card takes its place.
             s.model.preparationBudgetTargets[s.id] = 9;
         },
         clickTitle("Chat settings"),
         {"setConversationPanel chatSettings"}},
        {"other preparation banner",
         [](ChatActionScreen& s) { s.model.preparationErrors[s.id] = "disk"; },
         clickTitle("Storage"),
         {"openSettings storage"}},
        {"thermal banner",
         [](ChatActionScreen& s) {
             s.model.runningConversation = s.id;
             s.model.run.state = RunSnapshot::State::running();
             RunTelemetry telemetry;
             telemetry.thermalState = ThermalStateName::critical;
             s.model.run.telemetry = telemetry;
         },
         clickTitle("Stop"),
         {"stop"}},
        {"storage error banner",
         [](ChatActionScreen& s) { s.model.storageError = "no folder"; },
         clickTitle("Storage"),
         {"openSettings storage"}},
        {"write error banner",
         [](ChatActionScreen& s) { s.model.writeError = "disk full"; },
         clickTitle("Storage"),
         {"openSettings storage"}},
        {"composer typing writes the draft",
         nothing,
         [](ChatActionScreen& s) { QTest::keyClicks(s.view->composer()->bar()->field(), "hi"); },
         {"setDraft h", "setDraft hi"}},
        {"composer send",
         [](ChatActionScreen& s) { s.model.drafts[s.id] = "Plan a trip"; },
         [](ChatActionScreen& s) { QTest::mouseClick(s.view->composer()->bar()->sendButton(), Qt::LeftButton); },
         {"sendPrompt Plan a trip"}},
        {"composer stop",
         [](ChatActionScreen& s) {
             s.model.runningConversation = s.id;
             s.model.run.state = RunSnapshot::State::running();
         },
         [](ChatActionScreen& s) { QTest::mouseClick(s.view->composer()->bar()->stopButton(), Qt::LeftButton); },
         {"stop"}},
        {"a cockpit turn starting opens the instruments",
         [](ChatActionScreen& s) { s.chat().settings.telemetryDensity = TelemetryDensity::cockpit; },
         [](ChatActionScreen& s) {
             // The turn starts in act, after the view is shown, because the case is about the
             // change from idle to running. No events are processed afterwards, so the panel call
             // must be recorded by the time publish() returns.
             s.model.runningConversation = s.id;
             s.model.run.state = RunSnapshot::State::running();
             s.model.publish();
         },
         {"setConversationPanel instruments"}},
        {"a strip turn starting leaves the panel",
         nothing,
         [](ChatActionScreen& s) {
             s.model.runningConversation = s.id;
             s.model.run.state = RunSnapshot::State::running();
             s.model.publish();
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatActionScreen screen;
        c.arrange(screen);
        screen.show();
        // Showing the screen must not call the model by itself, or the later comparison would mix
        // those calls with the control's. front() is evaluated only when the assertion fails, so
        // it never reads an empty list. A failure here ends the whole table.
        ASSERT_TRUE(screen.model.calls.empty()) << screen.model.calls.front();
        c.act(screen);
        EXPECT_EQ(screen.model.calls, c.calls);
    }
}

TEST(ChatScreenComposerFocus, TheComposerTakesTheKeyboardOnEveryAppearance) {
    ChatActionScreen screen;
    screen.show();
    QWidget* field = screen.view->composer()->bar()->field();
    EXPECT_TRUE(field->hasFocus());
    // Moves focus away first; otherwise the field would still hold it from the first appearance
    // and the second check would prove nothing.
    auto* other = new QLineEdit(screen.window.get());
    other->show();
    other->setFocus();
    QApplication::processEvents();
    screen.view->hide();
    screen.view->show();
    QApplication::processEvents();
    EXPECT_TRUE(field->hasFocus());

    // A review notice set before the first show keeps the composer from taking focus.
    ChatActionScreen review;
    review.model.reviewNotice = "Visual review";
    review.show();
    EXPECT_FALSE(review.view->composer()->bar()->field()->hasFocus());
}

TEST(ChatScreenVerification, DismissingTheDialogStartsNothing) {
    ChatActionScreen screen;
    screen.addFailedReply(MessageFailure::verifyModelFiles);
    screen.installCopy();
    screen.show();
    screen.click(QStringLiteral("Verify all model files"));
    ASSERT_TRUE(screen.view->pendingFullVerification().has_value());
    QTest::keyClick(screen.view->verificationPrompt()->dialog(), Qt::Key_Escape);
    QApplication::processEvents();
    // Drains before checking, so a job wrongly queued by the dismissal would show up in calls
    // instead of waiting unnoticed.
    screen.main.drain();
    EXPECT_FALSE(screen.view->pendingFullVerification().has_value());
    EXPECT_TRUE(screen.model.calls.empty());
}

TEST(ChatScreenVerification, DestroyingTheScreenWithTheJobQueuedIsSafe) {
    ChatActionScreen screen;
    screen.addFailedReply(MessageFailure::verifyModelFiles);
    screen.installCopy();
    screen.show();
    screen.click(QStringLiteral("Verify all model files"));
    QTest::mouseClick(screen.view->verificationPrompt()->startButton(), Qt::LeftButton);
    QApplication::processEvents();
    // Destroys the widgets between the confirmation and the drain, while model and main stay
    // alive. From here on screen.view dangles, so the rest of the test uses only the model and the
    // executor.
    screen.window.reset();
    screen.main.drain();
    // The confirmed verification must still reach the model exactly once, even though the screen
    // that asked for it is gone.
    EXPECT_EQ(screen.model.calls, std::vector<std::string>{"startVerification /models/qwen4 full resumeIfPossible"});
}

}  // namespace
}  // namespace corvane
