/*
 * Drives the chat screen through real widgets and synthetic input, over a scripted model that
 * records its calls as strings. A typical test arranges model state, lets the harness build and
 * show the view, then changes the model's fields directly and calls publish() so the view catches
 * up. Assertions read either the recorded calls or the widgets themselves, such as scroll
 * position, geometry, visibility and text. Event processing between those steps matters, because
 * layout and scrolling settle in the event loop. The two caret tests need no harness and work on a
 * bare StreamingText.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QWheelEvent>

#include "conversations/fixtures/CatalogFixtures.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/chat/ChatButtons.hpp"

#include "ui/chat/ChatColumnHeader.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ComposerArea.hpp"
#include "ui/chat/ComposerBar.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/MessageBlockView.hpp"
#include "ui/chat/NoticeBanner.hpp"
#include "ui/chat/PendingTurnView.hpp"
#include "ui/chat/StreamingText.hpp"
#include "ui/design/AccessibilitySettings.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVText.hpp"
#include "ui/kit/DigestLabel.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

namespace corvane {
namespace {

// Gives each message a fresh random id, so a test can keep its own copy of the message and later
// look up the block built for it by that id. Telemetry, named error and failure stay at their
// defaults until a test sets them.
Message chatScreenMessage(Message::Role role, std::string text) {
    Message message;
    message.id = Uuid::random();
    message.role = role;
    message.text = std::move(text);
    return message;
}

// Takes the kind by value and moves it in. The other fields are fixed fillers, so two faults built
// here differ just in their kind.
RunFault chatScreenFault(RunFault::Kind::Value kind) {
    return RunFault{RunFault::Kind{std::move(kind)}, SystemTime{}, std::nullopt, 3};
}

// A chat screen over a scripted model in a shown, active window; motion reduced so scrolls are
// jumps.
struct ChatScreenHarness {
    // Members are destroyed in reverse order, so the view goes first, while the model it was built
    // on and the accessibility settings still exist. Moving the view above the model would leave
    // it pointing at a destroyed model during teardown.
    ScopedAccessibilitySettings settings{std::make_shared<FixedAccessibilitySettings>(false, true)};
    ScriptedChatModel model;
    Uuid id;
    std::unique_ptr<ConversationView> view;

    // The arrange callback runs before the view is built, so whatever it sets belongs to the
    // screen's opening state and not to a later change. Tests that care about a transition must
    // make it after construction, through publish().
    explicit ChatScreenHarness(std::function<void(ScriptedChatModel&, Conversation&)> arrange = nullptr) {
        Conversation& conversation = model.addConversation("Plans for the move", ModelID{"kimi-k3"});
        // Set before arrange runs, so a test can replace this density with its own.
        conversation.settings.telemetryDensity = TelemetryDensity::strip;
        if (arrange) arrange(model, conversation);
        id = model.conversations.front().id;
        view = std::make_unique<ConversationView>(model, id);
        view->resize(800, 600);
        view->show();
        // Qt gives a widget keyboard focus only inside the active window, so the tests that check
        // focus or type into the field depend on this call.
        QApplication::setActiveWindow(view.get());
        // Delivers the show and layout events, so geometry and scroll ranges are real by the time
        // a test reads them.
        QApplication::processEvents();
    }
    ComposerBar* bar() const { return view->composer()->bar(); }
    Conversation& conversation() { return model.conversations.front(); }
    // Marks this chat as the running one and publishes both changes together. The view therefore
    // sees a single step from idle to running, not a running state without its chat.
    void startRun() {
        model.runningConversation = id;
        model.run.state = RunSnapshot::State::running();
        model.publish();
        QApplication::processEvents();
    }
    // The token's index is the current list size, so tokens added to an empty list are numbered 0,
    // 1, 2 and so on. Each token is published and processed on its own, as in a live stream.
    void addToken(const std::string& text) {
        model.run.tokens.push_back(
            TokenEvent{static_cast<std::int64_t>(model.run.tokens.size()), 1, text, 0, false, std::nullopt});
        model.publish();
        QApplication::processEvents();
    }
    // Matches the whole recorded string, argument included: a call "sendPrompt hello there" does
    // not count towards "sendPrompt hello".
    std::size_t countCalls(const std::string& call) const {
        return static_cast<std::size_t>(std::count(model.calls.begin(), model.calls.end(), call));
    }
};

// The draft is put in the model before the view exists, so the field opens with "hello" and
// nothing has to be typed. The scripted model starts no run when it is asked to send, which is why
// a second press can send the same text again.
TEST(ChatComposerKeys, CtrlReturnSendsOnceOnlyWhileSendingIsAllowed) {
    ChatScreenHarness harness([](ScriptedChatModel& model, Conversation& c) { model.drafts[c.id] = "hello"; });
    ComposerField* field = harness.bar()->field();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(harness.countCalls("sendPrompt hello"), 1u);
    // Enter on the number pad is a different key code from Return and carries the keypad modifier,
    // so it needs a check of its own.
    QTest::keyClick(field, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(harness.countCalls("sendPrompt hello"), 2u);

    // A disabled button does not by itself stop a key press handled by the field, so both are
    // checked. The count has to stay at 2.
    harness.model.cannotSend.insert(harness.id);
    harness.model.publish();
    EXPECT_FALSE(harness.bar()->sendButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(harness.countCalls("sendPrompt hello"), 2u);
}

// Each edit reports the whole text and not the change, so the last recorded call carries both
// lines.
TEST(ChatComposerKeys, ReturnIsANewLineAndNeverSends) {
    ChatScreenHarness harness;
    ComposerField* field = harness.bar()->field();
    field->setFocus();
    QTest::keyClicks(field, "one");
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClicks(field, "two");
    EXPECT_EQ(field->toPlainText(), "one\ntwo");
    EXPECT_EQ(harness.model.calls.back(), "setDraft one\ntwo");
    // rfind with position 0 is a starts-with test. It catches a send with any prompt text, where
    // countCalls would need the exact text.
    EXPECT_EQ(std::count_if(harness.model.calls.begin(), harness.model.calls.end(),
                            [](const std::string& c) { return c.rfind("sendPrompt", 0) == 0; }),
              0);
}

TEST(ChatComposerKeys, CtrlPeriodStopsOnceAndStoppingDisablesTheButton) {
    ChatScreenHarness harness;
    // The model turns to stopping inside the stop call but does not publish it. The view hears of
    // it at the publish() further down.
    harness.model.onStop = [&] { harness.model.stopping = true; };
    harness.startRun();
    EXPECT_TRUE(harness.bar()->stopButton()->isVisible());
    EXPECT_FALSE(harness.bar()->sendButton()->isVisible());
    // The key goes to the view and not to the composer field, so the shortcut has to work for the
    // screen as a whole.
    QTest::keyClick(harness.view.get(), Qt::Key_Period, Qt::ControlModifier);
    EXPECT_EQ(harness.countCalls("stop"), 1u);
    // From here the view knows the run is stopping. The second press must add no call, so the
    // count stays at 1.
    harness.model.publish();
    QTest::keyClick(harness.view.get(), Qt::Key_Period, Qt::ControlModifier);
    EXPECT_EQ(harness.countCalls("stop"), 1u);
    EXPECT_EQ(harness.bar()->stopButton()->text(), QString::fromUtf8("Stopping\u2026"));
    EXPECT_FALSE(harness.bar()->stopButton()->isEnabled());
    EXPECT_EQ(CVAccessibility::value(harness.bar()->stopButton()), QString());
    EXPECT_TRUE(harness.view->composer()->stoppingNote()->isVisible());
}

TEST(ChatComposerField, ADisabledFieldTakesNoFocusWhileAnyRunIsLive) {
    ChatScreenHarness harness;
    // A run in another chat disables this chat's field too.
    harness.model.runningConversation = Uuid::random();
    // Validating comes before any token, and it already counts as a live run for the composer.
    harness.model.run.state = RunSnapshot::State::validating();
    harness.model.publish();
    ComposerField* field = harness.bar()->field();
    EXPECT_FALSE(field->isEnabled());
    // Qt refuses focus to a disabled widget, so the request has to leave the field without it.
    field->setFocus();
    EXPECT_FALSE(field->hasFocus());
    EXPECT_FALSE(harness.bar()->sendButton()->isEnabled());
}

// The height is measured at one, six and ten lines. Six must be taller than one, and ten must
// equal six, which pins the cap without naming a pixel size that depends on the font.
TEST(ChatComposerField, TenLinesShowSixAndTheButtonStaysAtTheBottom) {
    ChatScreenHarness harness;
    ComposerField* field = harness.bar()->field();
    const int oneLine = field->height();
    QStringList lines;
    for (int i = 0; i < 6; ++i) lines << QString("line %1").arg(i);
    harness.bar()->setText(lines.join('\n'));
    // The new height arrives with the layout pass, so reading it before the events are processed
    // could give the old one.
    QApplication::processEvents();
    const int sixLines = field->height();
    for (int i = 6; i < 10; ++i) lines << QString("line %1").arg(i);
    harness.bar()->setText(lines.join('\n'));
    QApplication::processEvents();
    EXPECT_GT(sixLines, oneLine);
    EXPECT_EQ(field->height(), sixLines);
    EXPECT_EQ(field->lineCount(), 10);
    // Ten lines in a field that shows six leave four out of view, so there must be something to
    // scroll.
    EXPECT_GT(field->verticalScrollBar()->maximum(), 0);
    // geometry() is relative to a widget's parent, so the two bottoms are comparable only while
    // the frame and the button share one. Wrapping either in another container breaks this check
    // without moving anything on screen.
    const QWidget* frame = field->parentWidget();
    const QPushButton* send = harness.bar()->sendButton();
    EXPECT_EQ(frame->geometry().bottom(), send->geometry().bottom());
}

TEST(ChatScreenFrame, AGoneConversationReadsChatAndKeepsThePanelButton) {
    ChatScreenHarness harness;
    EXPECT_EQ(harness.view->header()->title(), "Plans for the move");
    // The view still holds the id of a conversation that no longer exists and has to cope with a
    // failed lookup. After this line conversation() must not be called, since it takes the front
    // of an empty list.
    harness.model.conversations.clear();
    harness.model.publish();
    EXPECT_EQ(harness.view->header()->title(), "Chat");
    EXPECT_TRUE(harness.view->goneState()->isVisible());
    EXPECT_FALSE(harness.view->body()->isVisible());
    EXPECT_TRUE(harness.view->panelButton()->isVisible());
}

TEST(ChatScreenFrame, ThePanelButtonHidesUnderAPanelAndOpensChatSettings) {
    ChatScreenHarness harness;
    QTest::mouseClick(harness.view->panelButton(), Qt::LeftButton);
    EXPECT_EQ(harness.model.calls.back(), "setConversationPanel chatSettings");
    // The test publishes nothing between the click and this check, so the click alone has to bring
    // the screen up to date.
    EXPECT_FALSE(harness.view->panelButton()->isVisible());
    // Closes the panel straight in the model, so no call is recorded and the view learns of it
    // from the publish.
    harness.model.panel.reset();
    harness.model.publish();
    EXPECT_TRUE(harness.view->panelButton()->isVisible());
}

// Three screens cover the rule: one that opens in the middle of a run, one that goes from idle to
// running and then finishes, and one with the strip density. Just the second may open the
// instruments, and just once.
TEST(ChatScreenFrame, ACockpitTurnStartOpensTheInstrumentsOnlyOnFalseToTrue) {
    // Already running when the screen opens: the first value switches nothing.
    ChatScreenHarness running([](ScriptedChatModel& model, Conversation& c) {
        c.settings.telemetryDensity = TelemetryDensity::cockpit;
        model.runningConversation = c.id;
        model.run.state = RunSnapshot::State::running();
    });
    EXPECT_EQ(running.countCalls("setConversationPanel instruments"), 0u);

    ChatScreenHarness cockpit(
        [](ScriptedChatModel&, Conversation& c) { c.settings.telemetryDensity = TelemetryDensity::cockpit; });
    // Another panel is already open, so the turn's start has to replace it and not merely fill an
    // empty place.
    cockpit.model.panel = ChatModel::ConversationPanel::chatSettings;
    cockpit.startRun();
    EXPECT_EQ(cockpit.countCalls("setConversationPanel instruments"), 1u);
    // Going from running to finished is the opposite edge and must not count as a second start.
    cockpit.model.run.state = RunSnapshot::State::finished();
    cockpit.model.publish();
    EXPECT_EQ(cockpit.countCalls("setConversationPanel instruments"), 1u);

    ChatScreenHarness strip;
    strip.startRun();
    EXPECT_EQ(strip.countCalls("setConversationPanel instruments"), 0u);
}

// The same action takes one of two paths, depending on whether the model knows an installed copy
// of this chat's model files.
TEST(ChatScreenActions, VerifyWithoutACopyOpensModelsAndWithOneAsksToConfirm) {
    ChatScreenHarness harness;
    harness.view->actions().verifyModelFiles();
    EXPECT_EQ(harness.model.calls.back(), "openSettings models");
    EXPECT_FALSE(harness.view->pendingFullVerification());

    DiscoveredArtifact copy;
    copy.rootPath = "/models/kimi";
    // The key has to equal the model id the harness gave the conversation, or the lookup finds
    // nothing and the first path is taken again. Nothing is published, so the action has to look
    // the copy up when it is called.
    harness.model.installed[ModelID{"kimi-k3"}] = copy;
    const std::size_t before = harness.model.calls.size();
    harness.view->actions().verifyModelFiles();
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(harness.view->pendingFullVerification());
    EXPECT_EQ(harness.view->pendingFullVerification()->rootPath, "/models/kimi");
    // Asking for confirmation is state held by the view. The model must not have been called yet,
    // so the number of calls is unchanged.
    EXPECT_EQ(harness.model.calls.size(), before);
}

// A refused state and a recorded fault are set together, so both cards appear and their order can
// be compared.
TEST(ChatScreenOutcome, RefusalCardAboveFaultCardAndRetryFollowsCanSend) {
    ChatScreenHarness harness([](ScriptedChatModel& model, Conversation& c) {
        c.messages.push_back(chatScreenMessage(Message::Role::user, "hi"));
        model.runningConversation = c.id;
        model.run.state = RunSnapshot::State::refused(RunError(RunError::Underlying{"refused <b>now</b>"}));
        model.run.fault = chatScreenFault(RunFault::Kind::RunnerRefused{RunError(RunError::ScopeRefused{"/m"})});
        // Makes the retry button start out disabled. Lifting it later shows that the button
        // follows the model and is not fixed when the card is built.
        model.cannotSend.insert(c.id);
    });
    ChatTranscript* transcript = harness.view->transcript();
    ASSERT_NE(transcript->refusalCard(), nullptr);
    ASSERT_NE(transcript->faultCard(), nullptr);
    EXPECT_LT(transcript->refusalCard()->geometry().top(), transcript->faultCard()->geometry().top());
    QPushButton* retry = transcript->faultRetryButton();
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), "Try this turn again");
    EXPECT_FALSE(retry->isEnabled());
    // The retry pointer was taken before this publish and is used after it. The fault card
    // therefore has to be updated in place; rebuilding it on every publish would leave the pointer
    // dangling.
    harness.model.cannotSend.clear();
    harness.model.publish();
    EXPECT_TRUE(retry->isEnabled());
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_EQ(harness.model.calls.back(), "retryTurn");

    // "Copy error" replaces the clipboard with the exact error.
    QApplication::clipboard()->setText("earlier");
    // The button is found by its label. If no button carries it, nothing is clicked, the clipboard
    // keeps "earlier" and the comparison below fails.
    for (auto* button : transcript->faultCard()->findChildren<QPushButton*>()) {
        if (button->text() == "Copy error") QTest::mouseClick(button, Qt::LeftButton);
    }
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), faultMessage(harness.model.run.fault->kind));

    // A stored reply removes both cards.
    harness.conversation().messages.push_back(chatScreenMessage(Message::Role::assistant, "ok"));
    // The run state is still refused and the fault is still set at this point. The stored
    // assistant message alone has to make both cards go.
    harness.model.publish();
    EXPECT_EQ(transcript->refusalCard(), nullptr);
    EXPECT_EQ(transcript->faultCard(), nullptr);
}

TEST(ChatScreenOutcome, AFailedReplyOffersOnlyItsRecoveryAndTogglesItsDetails) {
    Message failed = chatScreenMessage(Message::Role::assistant, "partial");
    // The error text and the failure kind deliberately disagree: the headline and the button below
    // follow the failure kind, while this text speaks of a cancellation.
    failed.namedError = "Cancelled by the user";
    failed.failure = MessageFailure::verifyModelFiles;
    ChatScreenHarness harness([&](ScriptedChatModel&, Conversation& c) {
        c.messages.push_back(chatScreenMessage(Message::Role::user, "hi"));
        c.messages.push_back(failed);
    });
    // The conversation holds a copy of the message with the same id, so the local one can still be
    // used to find its block.
    MessageBlockView* block = harness.view->transcript()->block(failed.id);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->failureHeadline(), "The local model files need to be checked.");
    EXPECT_EQ(block->failureSymbol(), "stop.circle");
    // Checked with ASSERT before the list is indexed. Exactly one button also rules out a general
    // retry beside the specific recovery.
    ASSERT_EQ(block->recoveryButtons().size(), 1u);
    EXPECT_EQ(block->recoveryButtons()[0]->text(), "Verify all model files");
    // isVisible() is true only when all parents are shown too, so these checks rely on the harness
    // having shown the window.
    EXPECT_FALSE(block->errorDetails()->isVisible());
    QTest::mouseClick(block->detailsButton(), Qt::LeftButton);
    EXPECT_TRUE(block->errorDetails()->isVisible());
    EXPECT_EQ(block->detailsButton()->toolTip(), "Hide error information");
    // Reaches the same action as the verify test above: no copy is installed here, so it opens the
    // models settings.
    QTest::mouseClick(block->recoveryButtons()[0], Qt::LeftButton);
    EXPECT_EQ(harness.model.calls.back(), "openSettings models");
}

// A reply's logits digest is shown short and without a label among its facts; hovering it or
// asking assistive technology says which digest it is, in full.
TEST(ChatScreenTelemetry, TheReplysDigestIsShortAndNamedOnHover) {
    Message reply = chatScreenMessage(Message::Role::assistant, "ok");
    MessageTelemetry telemetry;
    telemetry.wallSeconds = 4;
    telemetry.budgetRespected = true;
    telemetry.logitsDigest = "9a2512a646e1389fc1dcf75c4bd0c8502e2fb71bcf53994555cd908e3c9c9ff2";
    // The reply takes a copy, and the local telemetry keeps the full digest for the tooltip
    // comparison below.
    reply.telemetry = telemetry;
    ChatScreenHarness harness([&](ScriptedChatModel&, Conversation& c) {
        c.messages.push_back(chatScreenMessage(Message::Role::user, "hi"));
        c.messages.push_back(reply);
    });
    MessageBlockView* block = harness.view->transcript()->block(reply.id);
    ASSERT_NE(block, nullptr);
    // DigestLabel declares no meta-object of its own, so the type is checked with dynamic_cast.
    std::vector<DigestLabel*> digests;
    for (auto* widget : block->findChildren<QWidget*>())
        if (auto* digest = dynamic_cast<DigestLabel*>(widget)) digests.push_back(digest);
    // Exactly one digest has to be found before the first is indexed. A second one would mean that
    // the digest is shown twice in the same block.
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(digests[0]->accessibleName().toStdString(), "logits digest");
    EXPECT_EQ(digests[0]->toolTip().toStdString(), "SHA-256 of this reply's logits: " + *telemetry.logitsDigest);
    // Collects the text of every label inside the digest widget and compares the whole list, so a
    // visible caption would show up as an extra entry.
    std::vector<std::string> texts;
    for (const auto* text : digests[0]->findChildren<QLabel*>()) texts.push_back(text->text().toStdString());
    // The short form keeps the first 8 and the last 5 characters around an ellipsis: 9a2512a6,
    // then c9ff2 from the end of the 64-character digest.
    EXPECT_EQ(texts, std::vector<std::string>{"9a2512a6\u2026c9ff2"}) << "no label beside the digest";
}

TEST(ChatScreenNotices, BannerButtonsCallTheirActions) {
    // Sets two independent causes for a banner. The checks below also fix their order: model
    // availability first, the running notice second.
    ChatScreenHarness harness([](ScriptedChatModel& model, Conversation&) {
        model.availability[ModelID{"kimi-k3"}] = ChatModel::RunAvailability::notFoundByScan;
        model.runningNotice = "A turn is already running in \u201COther\u201D.";
    });
    const auto banners = harness.view->noticeBanners();
    ASSERT_EQ(banners.size(), 2u);
    QTest::mouseClick(banners[0]->button(), Qt::LeftButton);
    EXPECT_EQ(harness.model.calls.back(), "openSettings models");
    // This pointer was fetched before the first click, so that click must leave the second banner
    // in place.
    QTest::mouseClick(banners[1]->button(), Qt::LeftButton);
    EXPECT_EQ(harness.model.calls.back(), "openRunningConversation");
}

// A conversation long enough to scroll.
void chatScreenLongConversation(ScriptedChatModel&, Conversation& c) {
    // Thirty rounds of question and reply plus the closing question make 61 messages. The replies
    // sit at the odd positions, so blocks()[1] is the first reply.
    for (int i = 0; i < 30; ++i) {
        c.messages.push_back(chatScreenMessage(Message::Role::user, "Question " + std::to_string(i)));
        Message reply = chatScreenMessage(Message::Role::assistant, "An answer\n\nwith two paragraphs.");
        MessageTelemetry telemetry;
        telemetry.wallSeconds = 3;
        // One decode term gives every reply a phase split with a single bar, which the streaming
        // test opens and counts.
        RunPhaseSummary decode;
        decode.passSeconds = 1;
        decode.terms = {RunPhaseTerm{"attention", 0.5, std::nullopt, true}};
        telemetry.decodePhaseAggregate = decode;
        reply.telemetry = telemetry;
        c.messages.push_back(reply);
    }
    // Ends on a user message, so the next thing added can be a reply or a card that answers it.
    c.messages.push_back(chatScreenMessage(Message::Role::user, "Last question"));
}

TEST(ChatScreenTranscript, StreamingBuildsNoBlockAgainAndAnOpenSplitStaysOpen) {
    ChatScreenHarness harness(chatScreenLongConversation);
    ChatTranscript* transcript = harness.view->transcript();
    // A running total of the blocks built. An unchanged total later proves that no block was
    // rebuilt, which a count of the blocks on screen could not show.
    const int made = transcript->blocksMade();
    EXPECT_EQ(made, 61);
    MessageBlockView* reply = transcript->blocks()[1];
    QTest::mouseClick(reply->phaseSplitButton(), Qt::LeftButton);
    ASSERT_TRUE(reply->showsPhaseSplit());
    EXPECT_EQ(reply->phaseSplitBarCount(), 1);
    harness.startRun();
    // Publishes 500 times without running the event loop in between, so the view has to take a
    // burst of updates before it gets a chance to lay anything out.
    for (int i = 0; i < 500; ++i) {
        harness.model.run.tokens.push_back(TokenEvent{i, i, std::string("word "), 0, false, std::nullopt});
        harness.model.publish();
    }
    QApplication::processEvents();
    EXPECT_EQ(transcript->blocksMade(), made);
    EXPECT_TRUE(reply->showsPhaseSplit());
    ASSERT_NE(transcript->pendingTurn(), nullptr);
    // Each "word " is 5 characters, so 500 tokens make 2500. The drawn caret must not be part of
    // the source, or the size would be larger.
    EXPECT_EQ(transcript->pendingTurn()->streamingText()->source().size(), 500u * 5);

    // Appending the reply makes one block and keeps the others.
    harness.conversation().messages.push_back(chatScreenMessage(Message::Role::assistant, "done"));
    // The reply and the finished state go out in the same publish, so the pending turn is
    // exchanged for the stored block in one update.
    harness.model.run.state = RunSnapshot::State::finished();
    harness.model.publish();
    EXPECT_EQ(transcript->blocksMade(), made + 1);
    // Comparing the pointer shows that the very same widget survived, along with its open split.
    EXPECT_EQ(transcript->blocks()[1], reply);
    EXPECT_EQ(transcript->pendingTurn(), nullptr);
}

// How the newest row comes into a chat that is already shown.
enum class ChatScreenNewestRow { reply, refusal, fault, cardBesideTheComposer };

// A long chat opens at its top; the transcript then shows its newest row's end after a new reply,
// after a refused or halted turn's card, and when the budget's card beside the composer makes the
// view shorter.
TEST(ChatScreenTranscript, ShowsTheNewestRowAfterEveryCard) {
    const struct {
        const char* name;
        ChatScreenNewestRow row;
        bool reduceMotion;
    } cases[] = {
        {"reply", ChatScreenNewestRow::reply, true},
        {"reply animated", ChatScreenNewestRow::reply, false},
        {"refusal", ChatScreenNewestRow::refusal, false},
        {"fault", ChatScreenNewestRow::fault, true},
        {"card beside the composer", ChatScreenNewestRow::cardBesideTheComposer, false},
    };
    // Every round builds its own harness, so no card, message or scroll position carries over from
    // the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAccessibilitySettings motion{std::make_shared<FixedAccessibilitySettings>(false, c.reduceMotion)};
        ChatScreenHarness harness(chatScreenLongConversation);
        ChatTranscript* transcript = harness.view->transcript();
        // Without something to scroll, every position would count as both top and bottom and the
        // checks below would prove nothing.
        ASSERT_GT(transcript->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(transcript->verticalScrollBar()->value(), 0) << "a chat opens at its top";
        harness.conversation().messages.push_back(chatScreenMessage(Message::Role::assistant, "The reply."));
        harness.model.publish();
        const auto settle = [] {
            QApplication::processEvents();
            // qWait keeps the event loop running, so a timed scroll can finish. The extra 120 ms
            // is slack on top of the scroll's own duration.
            QTest::qWait(static_cast<int>(ChatTranscript::scrollSeconds * 1000) + 120);
            QApplication::processEvents();
        };
        // The reply has to come to rest first, so that the scroll checked at the end belongs to
        // the row added below.
        settle();
        switch (c.row) {
            case ChatScreenNewestRow::reply:
                break;
            case ChatScreenNewestRow::refusal:
                // The chat must end on a user message here. With the stored reply from above as
                // the newest message no card would be shown, since a stored reply removes the
                // cards.
                harness.conversation().messages.push_back(chatScreenMessage(Message::Role::user, "Go on"));
                harness.model.runningConversation = harness.id;
                // Sets the state alone and leaves the fault empty, so this case shows a refusal
                // card without a fault card below it.
                harness.model.run.state =
                    RunSnapshot::State::refused(RunError(RunError::Underlying{"the runner refused the turn"}));
                harness.model.publish();
                break;
            case ChatScreenNewestRow::fault: {
                harness.conversation().messages.push_back(chatScreenMessage(Message::Role::user, "Go on"));
                harness.model.runningConversation = harness.id;
                const RunFault fault =
                    chatScreenFault(RunFault::Kind::RunnerRefused{RunError(RunError::ScopeRefused{"/m"})});
                // The fault goes into both the halted state and the run's own fault field, and
                // both are published together.
                harness.model.run.state = RunSnapshot::State::halted(fault);
                harness.model.run.fault = fault;
                harness.model.publish();
                break;
            }
            case ChatScreenNewestRow::cardBesideTheComposer:
                // The plan is stored under this chat's id, and the draft below gives the composer
                // a prompt to weigh against it. No row is added in this case: the card takes
                // height from the transcript, which then has to scroll by itself to keep the last
                // reply in view.
                harness.model.plans.emplace(
                    harness.id, BudgetPlan(ModelID{"tiny-residency"}, "Tiny", CatalogFixtures::shared().kimiK3.memory,
                                           1, 8, 8'000'000'000'000, std::nullopt, 1));
                harness.model.drafts[harness.id] = "a prompt to send";
                harness.model.publish();
                ASSERT_NE(harness.view->composer()->budgetCard(), nullptr);
                break;
        }
        settle();
        // Picks the lowest row on screen. The fault card is asked for first because it stands
        // below the refusal card; without either card the last message block is the newest row.
        QWidget* newest = transcript->faultCard() != nullptr     ? static_cast<QWidget*>(transcript->faultCard())
                          : transcript->refusalCard() != nullptr ? static_cast<QWidget*>(transcript->refusalCard())
                                                                 : static_cast<QWidget*>(transcript->blocks().back());
        // The choice above falls back to the last block when a card is missing. These two checks
        // keep that fallback from passing for a card that never appeared.
        if (c.row == ChatScreenNewestRow::refusal) {
            EXPECT_EQ(newest, transcript->refusalCard());
        }
        if (c.row == ChatScreenNewestRow::fault) {
            EXPECT_EQ(newest, transcript->faultCard());
        }
        QScrollBar* bar = transcript->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0);
        // Anywhere within bottomZone of the end counts as the bottom, so a few pixels of rounding
        // do not fail the test.
        EXPECT_GE(bar->value(), bar->maximum() - TranscriptFollower::bottomZone)
            << "at " << bar->value() << " of " << bar->maximum();
        // Converts the row's lower edge to viewport coordinates, where 0 is the top of the visible
        // area. In a viewport 500 high, a row at 450 with height 100 ends at 550 and fails, since
        // its last 50 pixels are hidden.
        const int bottom = newest->mapTo(transcript->viewport(), QPoint(0, newest->height())).y();
        EXPECT_GT(bottom, 0);
        EXPECT_LE(bottom, transcript->viewport()->height()) << "the newest row's end is in view";
    }
}

TEST(ChatScreenTranscript, AWheelUpMidStreamStopsFollowingAndTheBottomResumes) {
    ChatScreenHarness harness(chatScreenLongConversation);
    ChatTranscript* transcript = harness.view->transcript();
    QScrollBar* bar = transcript->verticalScrollBar();
    // Opening shows the top: nothing scrolls on appearance.
    EXPECT_EQ(bar->value(), 0);
    harness.startRun();
    // The first token is what brings a chat opened at its top down to the end and starts the
    // following that the wheel then interrupts.
    harness.addToken("first ");
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_TRUE(transcript->follower().following());
    EXPECT_GE(bar->value(), bar->maximum() - TranscriptFollower::bottomZone);

    // Qt counts 120 angle units for one wheel notch and takes positive values as scrolling up, so
    // 360 stands for three notches upwards. That has to be enough to leave the bottom zone, which
    // is checked below.
    QWheelEvent wheel(QPointF(50, 50), transcript->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 360),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent delivers at once, so the scroll bar can be read on the next line without running
    // the event loop.
    QApplication::sendEvent(transcript->viewport(), &wheel);
    const int readingAt = bar->value();
    EXPECT_LT(readingAt, bar->maximum() - TranscriptFollower::bottomZone);
    EXPECT_FALSE(transcript->follower().following());
    for (int i = 0; i < 20; ++i) harness.addToken("more words arrive ");
    // The text below keeps growing, but the reader's position must not move by a single pixel.
    EXPECT_EQ(bar->value(), readingAt);

    // Reaching the end through the scroll bar resumes following just as well as the wheel would.
    // What counts is the position, not the kind of input.
    bar->setValue(bar->maximum());
    EXPECT_TRUE(transcript->follower().following());
    for (int i = 0; i < 20; ++i) harness.addToken("and more words arrive ");
    EXPECT_GE(bar->value(), bar->maximum() - TranscriptFollower::bottomZone);
}

// How a reply's turn ends on the screen: with its stored reply, stopped, or regenerated (the reply
// taken away and streamed anew).
enum class ChatScreenTurnEnd { finished, stopped, regenerated };

// One row of the parameter table. The name serves as the suffix of the test's name and also
// appears in the failure messages.
struct ChatScreenFollowCase {
    const char* name;
    ChatScreenTurnEnd end;
    bool reduceMotion;
};

class ChatScreenFollowsTheReply : public ::testing::TestWithParam<ChatScreenFollowCase> {};

// While the user has not scrolled up, the newest reply stays in view as it streams and after its
// turn ends, over three turns in a row.
TEST_P(ChatScreenFollowsTheReply, ThroughTheEndOfEveryTurn) {
    const ChatScreenFollowCase& c = GetParam();
    ScopedAccessibilitySettings motion{std::make_shared<FixedAccessibilitySettings>(false, c.reduceMotion)};
    ChatScreenHarness harness(chatScreenLongConversation);
    ChatTranscript* transcript = harness.view->transcript();
    QScrollBar* bar = transcript->verticalScrollBar();
    const auto settle = [] {
        QApplication::processEvents();
        QTest::qWait(static_cast<int>(ChatTranscript::scrollSeconds * 1000) + 120);
        QApplication::processEvents();
    };
    // Checks three things at each stop: the follower is still on, the bar is at the end, and the
    // newest row ends inside the view. The third catches a scroll range that is out of date, where
    // the bar sits at its maximum but the row reaches further down.
    const auto showsTheBottom = [&](const std::string& when) {
        EXPECT_TRUE(transcript->follower().following()) << c.name << ", " << when;
        EXPECT_GE(bar->value(), bar->maximum() - TranscriptFollower::bottomZone)
            << c.name << ", " << when << ": at " << bar->value() << " of " << bar->maximum();
        MessageBlockView* last = transcript->blocks().empty() ? nullptr : transcript->blocks().back();
        // While a turn streams, its pending row is the newest. Once the reply is stored that row
        // is gone and the last block takes its place.
        QWidget* newest = transcript->pendingTurn() != nullptr ? static_cast<QWidget*>(transcript->pendingTurn())
                                                               : static_cast<QWidget*>(last);
        // A failed ASSERT leaves just this lambda and not the test, which is why the turn loop
        // asks for a fatal failure after each call.
        ASSERT_NE(newest, nullptr);
        // Measured in the coordinates of the scrolled content. With the bar at 1000 and a viewport
        // 500 high, the view ends at 1500, and the row may end no more than bottomZone below that.
        const int bottom = newest->mapTo(transcript->widget(), QPoint(0, newest->height())).y();
        EXPECT_LE(bottom, bar->value() + transcript->viewport()->height() + TranscriptFollower::bottomZone)
            << c.name << ", " << when << ": the newest row's end is below the view";
    };
    const auto streamReply = [&](int turn) {
        harness.startRun();
        // Restarts the token numbering, which addToken takes from the list size. Without this the
        // second turn would begin at index 40 behind the first turn's text.
        harness.model.run.tokens.clear();
        std::string text;
        // Forty separate paragraphs make the reply grow line by line, so the view has to scroll
        // again and again during one turn.
        for (int i = 0; i < 40; ++i) {
            const std::string token = "Line " + std::to_string(i) + " of reply " + std::to_string(turn) + ".\n\n";
            text += token;
            harness.addToken(token);
        }
        settle();
        showsTheBottom("streaming turn " + std::to_string(turn));
        // The same text becomes the stored reply, so the block that replaces the pending row has
        // the content that was streamed.
        return text;
    };
    const auto endTurn = [&](const std::string& text, ChatScreenTurnEnd end) {
        Message reply = chatScreenMessage(Message::Role::assistant, text);
        // Finished and regenerated turns end alike here. They differ in how the next turn begins.
        if (end == ChatScreenTurnEnd::stopped) {
            reply.namedError = "cancelled \u2014 stopped at a layer boundary";
            reply.failure = MessageFailure::stopped;
        }
        harness.conversation().messages.push_back(reply);
        // Ends the run completely, so that startRun() makes a true change from idle to running in
        // the next turn as well.
        harness.model.runningConversation.reset();
        harness.model.run.state =
            end == ChatScreenTurnEnd::stopped ? RunSnapshot::State::cancelled() : RunSnapshot::State::finished();
        harness.model.publish();
        settle();
    };

    for (int turn = 0; turn < 3; ++turn) {
        // The first turn needs no preparation, since the long conversation already ends on an
        // unanswered question.
        if (turn > 0) {
            if (c.end == ChatScreenTurnEnd::regenerated) {
                // Takes away the reply the previous turn stored, which leaves its question as the
                // last message. The content gets shorter, and following has to survive that too.
                harness.conversation().messages.pop_back();
            } else {
                harness.conversation().messages.push_back(chatScreenMessage(Message::Role::user, "Go on"));
            }
            harness.model.publish();
            settle();
        }
        const std::string text = streamReply(turn);
        if (::testing::Test::HasFatalFailure()) return;
        endTurn(text, c.end);
        showsTheBottom("after turn " + std::to_string(turn) + " ended");
        if (::testing::Test::HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChatScreenFollowsTheReply,
                         ::testing::Values(ChatScreenFollowCase{"Finished", ChatScreenTurnEnd::finished, true},
                                           ChatScreenFollowCase{"FinishedAnimated", ChatScreenTurnEnd::finished, false},
                                           ChatScreenFollowCase{"Stopped", ChatScreenTurnEnd::stopped, false},
                                           ChatScreenFollowCase{"Regenerated", ChatScreenTurnEnd::regenerated, false}),
                         [](const ::testing::TestParamInfo<ChatScreenFollowCase>& info) {
                             // GoogleTest builds the test name from this string, so a new case
                             // needs a unique name made of letters and digits.
                             return std::string(info.param.name);
                         });

TEST(ChatStreamingCaret, BlinksWhileActiveAndStaysStillOtherwise) {
    StreamingText text;
    text.setText("Hello");
    // The caret is a character in the document itself, shown or hidden by its colour. Hiding it
    // therefore changes no layout.
    const QString caret = StreamingText::caret;
    EXPECT_TRUE(text.document()->toPlainText().endsWith(caret));
    // Inactive: clear, but the caret keeps its place.
    EXPECT_EQ(text.caretColor().alpha(), 0);

    // The first argument turns the caret on and the second asks for reduced motion, as the checks
    // further down show.
    text.setCaretActive(true, false);
    EXPECT_TRUE(text.caretVisible());
    EXPECT_GT(text.caretColor().alpha(), 0);
    EXPECT_TRUE(text.blinkTimer().isActive());
    EXPECT_EQ(text.blinkTimer().interval(), 500);
    // Calls the blink step directly instead of waiting out the 500 ms. No event loop runs in this
    // test, so the timer cannot add a step of its own.
    text.blink();
    EXPECT_FALSE(text.caretVisible());
    EXPECT_EQ(text.caretColor().alpha(), 0);
    // Text arriving while hidden does not restart the blink.
    text.setText("Hello there");
    EXPECT_FALSE(text.caretVisible());
    EXPECT_TRUE(text.document()->toPlainText().endsWith(caret));

    // Reduce motion: shown and steady, whatever the phase was.
    text.setCaretActive(true, true);
    EXPECT_TRUE(text.caretVisible());
    EXPECT_FALSE(text.blinkTimer().isActive());
    // With reduced motion a blink step must change nothing, even when it is called directly.
    text.blink();
    EXPECT_TRUE(text.caretVisible());

    // The end of the turn clears it at once.
    text.setCaretActive(true, false);
    // Moves the blink on by one step before switching off, so the end of the turn is not tested
    // from a freshly shown caret alone.
    text.blink();
    text.setCaretActive(false, false);
    EXPECT_EQ(text.caretColor().alpha(), 0);
    EXPECT_FALSE(text.blinkTimer().isActive());
}

// One text has an active caret and the other was never activated. Equal widths mean that the text
// does not shift when the caret comes or goes.
TEST(ChatStreamingCaret, ClearCaretTakesTheSameWidthAsAShownOne) {
    StreamingText shown;
    shown.setText("Width check");
    shown.setCaretActive(true, true);
    StreamingText clear;
    clear.setText("Width check");
    // A text width of -1 turns wrapping off, so idealWidth() measures the natural length of the
    // line, caret included.
    shown.document()->setTextWidth(-1);
    clear.document()->setTextWidth(-1);
    EXPECT_EQ(shown.document()->idealWidth(), clear.document()->idealWidth());
}

// Sends the same string through the title, a prompt, an error text and a write error, and expects
// each to come back character for character, tags and control characters included.
TEST(ChatScreenBadInput, MarkupControlsAndAMegabyteShowLiterally) {
    const std::string html = "<b>bold</b> <script>x</script>\x01\x07";
    // 1 << 20 is 1,048,576 characters in a single unbroken word, which the reply's block has to
    // lay out without a place to wrap.
    const std::string huge(1 << 20, 'a');
    Message failed = chatScreenMessage(Message::Role::assistant, huge);
    failed.namedError = html;
    ChatScreenHarness harness([&](ScriptedChatModel& model, Conversation& c) {
        c.title = html;
        c.messages.push_back(chatScreenMessage(Message::Role::user, html));
        c.messages.push_back(failed);
        model.writeError = html;
    });
    EXPECT_EQ(harness.view->header()->title().toStdString(), html);
    MessageBlockView* prompt = harness.view->transcript()->blocks()[0];
    const auto texts = prompt->findChildren<CVText*>();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0]->text().toStdString(), html);
    // Comparing the text alone would not be enough, since a label returns its markup unchanged
    // even when it renders it. The format proves that the tags are drawn as text.
    EXPECT_EQ(texts[0]->textFormat(), Qt::PlainText);
    MessageBlockView* reply = harness.view->transcript()->blocks()[1];
    QTest::mouseClick(reply->detailsButton(), Qt::LeftButton);
    // The cast is unchecked and holds only while the details widget is a CVText.
    EXPECT_EQ(static_cast<CVText*>(reply->errorDetails())->text().toStdString(), html);
    ASSERT_EQ(harness.view->noticeBanners().size(), 1u);
    EXPECT_EQ(harness.view->noticeBanners()[0]->notice().message,
              "This conversation could not be written to disk: " + html);
}

}  // namespace
}  // namespace corvane
