/*
 * Builds chat screens in chosen states over a scripted model, with no real run behind them.
 * shotScreen() holds the common path: it makes a model with one chat and one user message, lets a
 * callback alter them, then constructs the view and lets a second callback operate it. The entries
 * differ mainly in those callbacks. Two entries use their own builder, one because its reply
 * streams after the page is up and one because its chat does not exist. The work is done when a
 * builder is called, not when the list is made.
 */
#include "ChatScreenShots.hpp"

#include <QApplication>
#include <QTimer>

#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/MessageBlockView.hpp"
#include "ui/design/AccessibilitySettings.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

using namespace corvane;

namespace {

// Every message gets a fresh random id, so two messages with the same text remain distinct.
Message shotMessage(Message::Role role, std::string text) {
    Message message;
    message.id = Uuid::random();
    message.role = role;
    message.text = std::move(text);
    return message;
}

// The flag picks a peak that agrees with it: 11.2 billion bytes is under the declared 12 billion,
// and 12.6 billion is over. Nothing here computes the flag from the numbers, so a change to the
// budget or a peak must keep all three consistent.
MessageTelemetry shotTelemetry(bool respected) {
    MessageTelemetry telemetry;
    telemetry.wallSeconds = 84;
    telemetry.tokensPerSecond = 2.4;
    telemetry.bytesPerToken = 3'400'000'000;
    telemetry.peakFootprintBytes = respected ? 11'200'000'000 : 12'600'000'000;
    telemetry.declaredBudgetBytes = 12'000'000'000;
    telemetry.budgetRespected = respected;
    telemetry.logitsDigest = "9f2c4e1a0b7d3c5e8f6a2b4c1d3e5f7a9b0c2d4e6f8a1b3c5d7e9f0a2b4c6d8e";
    // The terms add up to 5.5 against the 6.0 given for the phase, so 0.5 is covered by no term.
    RunPhaseSummary prefill(
        RunPassKind::prefill, std::nullopt, 1, 6.0,
        {RunPhaseTerm{"attention", 2.0, std::nullopt, true}, RunPhaseTerm{"experts", 3.0, std::nullopt, true},
         RunPhaseTerm{"head", 0.5, std::nullopt, true}});
    // These terms add up to 0.36 against 0.4, which leaves 0.04 uncovered, and there are five of
    // them where prefill has three.
    RunPhaseSummary decode(
        RunPassKind::decode, std::nullopt, 40, 0.4,
        {RunPhaseTerm{"attention", 0.1, std::nullopt, true}, RunPhaseTerm{"experts", 0.2, std::nullopt, true},
         RunPhaseTerm{"router", 0.02, std::nullopt, true}, RunPhaseTerm{"norm", 0.01, std::nullopt, true},
         RunPhaseTerm{"head", 0.03, std::nullopt, true}});
    telemetry.prefillPhase = prefill;
    telemetry.decodePhaseAggregate = decode;
    return telemetry;
}

using Arrange = std::function<void(ScriptedChatModel&, Conversation&)>;

// Returns a builder and runs nothing yet. Both callbacks are captured by copy because the
// arguments are gone by the time the builder is called. The first callback sees the model before a
// view exists, the second sees the finished view.
std::function<void(QVBoxLayout*, QWidget*)> shotScreen(Arrange arrange,
                                                       std::function<void(ConversationView&)> after = nullptr) {
    return [arrange, after](QVBoxLayout* layout, QWidget* owner) {
        // The model is given the page's owner because the view refers to it and is used long after
        // this builder has returned.
        auto* model = new ScriptedChatModel(owner);
        Conversation& conversation = model->addConversation("Migration plan", ModelID{"kimi-k3"});
        CatalogEntry entry;
        // The entry is stored under the same id the chat was created with, which links the chat to
        // its display name.
        entry.descriptor.id = ModelID{"kimi-k3"};
        entry.descriptor.displayName = "Kimi K3";
        model->catalog[entry.descriptor.id] = entry;
        conversation.messages.push_back(shotMessage(Message::Role::user, "How should we move the index first?"));
        // Changes made here need no publish(), because the view is constructed afterwards from the
        // final state.
        arrange(*model, conversation);
        // The view opens the first chat in the model, so a callback that adds chats must leave
        // this one in front.
        auto* view = new ConversationView(*model, model->conversations.front().id, owner);
        view->setMinimumHeight(620);
        layout->addWidget(view);
        // Calling an empty std::function throws, so the default of null has to be tested. The view
        // is already in the layout at this point.
        if (after) after(*view);
    };
}

// Adds a reply that breaks off in mid-sentence and carries an error. A null failure leaves the
// message with its error text alone, as in the census case.
void shotFailure(ScriptedChatModel&, Conversation& c, std::optional<MessageFailure> failure, std::string error) {
    Message reply = shotMessage(Message::Role::assistant, "The index moves first because");
    reply.namedError = std::move(error);
    reply.failure = failure;
    c.messages.push_back(reply);
}

// The running chat and the run state are separate fields, and both are needed for this chat to
// count as the one that is running.
void shotRunning(ScriptedChatModel& model, Conversation& c) {
    model.runningConversation = c.id;
    model.run.state = RunSnapshot::State::running();
}

}  // namespace

std::vector<std::tuple<QString, QString, std::function<void(QVBoxLayout*, QWidget*)>>> chatScreenShots() {
    std::vector<std::tuple<QString, QString, std::function<void(QVBoxLayout*, QWidget*)>>> out;
    // Each row gives a case name, a failure kind and the error text. The last has no kind, which
    // covers an error that was recorded without one.
    const std::vector<std::tuple<QString, std::optional<MessageFailure>, std::string>> failures = {
        {"failure-stopped", MessageFailure::stopped, "cancelled \u2014 stopped at a layer boundary"},
        {"failure-interrupted", MessageFailure::interrupted, "The app quit during the reply."},
        {"failure-storage", MessageFailure::retryAfterStorageReturns, "Volume \u201CModels\u201D became unavailable."},
        {"failure-verify", MessageFailure::verifyModelFiles, "Short read \u2014 10 of 4096 bytes."},
        {"failure-review", MessageFailure::reviewModel, "The runner is unavailable."},
        {"failure-settings", MessageFailure::adjustChatSettings, "expertPoolSlots=0 is outside 1...64"},
        {"failure-informational", MessageFailure::informational, "Peak footprint exceeded the stated budget"},
        {"failure-unknown", MessageFailure::unknown, "EIO"},
        {"failure-census", std::nullopt, "layer census changed"},
    };
    for (const auto& [name, failure, error] : failures) {
        // The name, failure and error are copied into the callback by explicit initializers. The
        // builder runs after this loop has ended, so references to the table would dangle.
        out.emplace_back("chat", name,
                         shotScreen([failure = failure, error = error](
                                        ScriptedChatModel& m, Conversation& c) { shotFailure(m, c, failure, error); },
                                    [](ConversationView& view) {
                                        // Blocks without a details button, such as one with no
                                        // error, are skipped; the others are switched from their
                                        // initial state so that the details show.
                                        for (auto* block : view.transcript()->blocks())
                                            if (block->detailsButton()) block->toggleErrorDetails();
                                    }));
    }
    out.emplace_back("chat", "telemetry", shotScreen([](ScriptedChatModel&, Conversation& c) {
                         // The text mixes bold, inline code, a numbered list and a fenced block,
                         // so one picture covers several kinds of formatting.
                         Message reply = shotMessage(Message::Role::assistant,
                                                     "Move the **index** first, then the `tiles`:\n\n1. Read the "
                                                     "manifest\n2. Check digests\n\n```\nlet x = 1\n```");
                         // False selects the peak above the budget, 12.6 against 12 billion bytes.
                         // The next entry uses the peak below it.
                         reply.telemetry = shotTelemetry(false);
                         c.messages.push_back(reply);
                     }));
    // The reply is the last message, so the last block is the one with telemetry whose phase split
    // is toggled. A message added after it would move the toggle to the wrong block.
    out.emplace_back("chat", "split-open",
                     shotScreen(
                         [](ScriptedChatModel&, Conversation& c) {
                             Message reply = shotMessage(Message::Role::assistant, "Done.");
                             reply.telemetry = shotTelemetry(true);
                             c.messages.push_back(reply);
                         },
                         [](ConversationView& view) { view.transcript()->blocks().back()->togglePhaseSplit(); }));
    out.emplace_back("chat", "prefill", shotScreen([](ScriptedChatModel& m, Conversation& c) {
                         shotRunning(m, c);
                         RunPhase phase;
                         phase.name = "prefill";
                         phase.generationStage = RunGenerationStage::prefill;
                         // Prompt pass progress is set here and replay progress in the next entry,
                         // while the phase name and stage are the same in both. That one field is
                         // what separates the two pictures.
                         phase.promptPass = RunPromptPassProgress{2, 3};
                         m.run.phase = phase;
                     }));
    out.emplace_back("chat", "replay", shotScreen([](ScriptedChatModel& m, Conversation& c) {
                         shotRunning(m, c);
                         RunPhase phase;
                         phase.name = "prefill";
                         phase.generationStage = RunGenerationStage::prefill;
                         // 40 of 120 puts the replay at one third.
                         phase.replay = RunReplayProgress{40, 120};
                         m.run.phase = phase;
                     }));
    out.emplace_back("chat", "streaming-footer", shotScreen([](ScriptedChatModel& m, Conversation& c) {
                         shotRunning(m, c);
                         m.run.generatedText = "The index moves first because the tiles refer to it";
                         // This token event carries no text of its own; the visible text comes
                         // from generatedText above.
                         m.run.tokens = {TokenEvent{0, 17, std::nullopt, 0, false, std::nullopt}};
                         m.run.reproducibility =
                             ReproducibilityFooter{"greedy", 942, 0.1234, "9f2c4e1a0b7d3c5e8f6a2b4c1d3e5f7a", true};
                     }));
    // Sets every notice at once to show how they stack. No run is started in this chat, since the
    // running notice speaks of another one. The budget target of 11 billion matches the 11 GB in
    // the error text and must change with it.
    out.emplace_back("chat", "all-notices", shotScreen([](ScriptedChatModel& m, Conversation& c) {
                         m.availability[ModelID{"kimi-k3"}] = ChatModel::RunAvailability::incompleteArtifact;
                         m.runningNotice = "A turn is already running in \u201COther chat\u201D.";
                         m.preparationErrors[c.id] = "The stated budget of 8 GB is below the 11 GB this model needs.";
                         m.preparationBudgetTargets[c.id] = 11'000'000'000;
                         m.writeError = "No space left on device";
                     }));
    // The run is still in the running state while the stopping flag is set, so the picture shows
    // the time between a stop request and its end. The partial text is given both as the run's
    // text and as its single token.
    out.emplace_back("chat", "heat-stopping", shotScreen([](ScriptedChatModel& m, Conversation& c) {
                         shotRunning(m, c);
                         m.stopping = true;
                         RunTelemetry telemetry;
                         telemetry.thermalState = ThermalStateName::critical;
                         m.run.telemetry = telemetry;
                         m.run.generatedText = "Partial reply";
                         m.run.tokens = {TokenEvent{0, 1, std::string("Partial reply"), 0, false, std::nullopt}};
                     }));
    out.emplace_back("chat", "composer-cannot-send", shotScreen([](ScriptedChatModel& m, Conversation& c) {
                         m.cannotSend.insert(c.id);
                         // The draft has eight lines, two more than the six its text speaks of, so
                         // it is long enough to reach the composer's growth limit.
                         m.drafts[c.id] = "A draft\nover\nseveral\nlines\nthat\ngrows\nbeyond\nsix";
                     }));
    out.emplace_back(
        "chat", "outcome-cards", shotScreen([](ScriptedChatModel& m, Conversation& c) {
            // shotRunning() is not used because the state must be refused, not running. The
            // refusal gives a budget of 8 billion against a minimum of 11 billion, and the fault
            // below carries a different error, so the two cards can be told apart.
            m.runningConversation = c.id;
            m.run.state = RunSnapshot::State::refused(
                RunError(RunError::BudgetBelowMinimum{8'000'000'000, 11'000'000'000, ModelID{"kimi-k3"}}));
            m.run.fault = RunFault{
                RunFault::Kind{RunFault::Kind::RunnerRefused{RunError(RunError::ScopeRefused{"/Volumes/Models"})}},
                SystemTime{}, std::nullopt, 0};
        }));
    // A long chat after a long reply ended: the transcript followed the reply to its end.
    out.emplace_back("chat", "after-long-reply", [](QVBoxLayout* layout, QWidget* owner) {
        auto* model = new ScriptedChatModel(owner);
        Conversation& conversation = model->addConversation("Migration plan", ModelID{"kimi-k3"});
        // Six turns give twelve messages, and the question after the loop makes thirteen, so the
        // transcript has a history before the reply begins.
        for (int turn = 0; turn < 6; ++turn) {
            conversation.messages.push_back(shotMessage(Message::Role::user, "And then?"));
            conversation.messages.push_back(shotMessage(Message::Role::assistant, "An earlier answer."));
        }
        conversation.messages.push_back(shotMessage(Message::Role::user, "Which tiles go next?"));
        auto* view = new ConversationView(*model, conversation.id, owner);
        view->setMinimumHeight(620);
        // The view is the timer's context object, so the callback is dropped if the view is
        // destroyed first. The chat's id is copied into it because the local reference ends with
        // this builder.
        layout->addWidget(view);
        // The reply streams once the page is shown at its width, as it would in the window.
        QTimer::singleShot(0, view, [model, id = conversation.id] {
            // Jumps instead of eased scrolls, so the picture shows where the transcript ends up.
            const ScopedAccessibilitySettings still{std::make_shared<FixedAccessibilitySettings>(false, true)};
            // The run is marked as running and published before the first token, so the view sees
            // the start of the reply and then its growth.
            model->runningConversation = id;
            model->run.state = RunSnapshot::State::running();
            model->publish();
            std::string text;
            // Token positions count from 0 to 29 while the step numbers go from 1 to 30. Each
            // token ends in a blank line, which makes it a paragraph, and each is published
            // separately so that the transcript follows thirty times.
            for (int line = 1; line <= 30; ++line) {
                const std::string token = "Step " + std::to_string(line) + ": move the next group of tiles.\n\n";
                text += token;
                model->run.tokens.push_back(TokenEvent{line - 1, line, token, 0, false, std::nullopt});
                model->publish();
            }
            // The stored reply is the same text as the joined tokens. It is added, and the run
            // ended, before one publish, so the view does not see a state where the streamed reply
            // has gone and the stored one is not there.
            model->conversations.front().messages.push_back(shotMessage(Message::Role::assistant, text));
            model->runningConversation.reset();
            model->run.state = RunSnapshot::State::finished();
            model->publish();
        });
    });
    // A pasted prompt the runner refused before the run: the chat as it was, the text back in the
    // composer and the refusal worded above it.
    out.emplace_back("chat", "refused-long-prompt", shotScreen([](ScriptedChatModel& m, Conversation& c) {
                         c.messages.push_back(shotMessage(Message::Role::assistant, "The index moves first."));
                         m.drafts[c.id] = std::string(4000, 'x');
                         m.preparationErrors[c.id] = "This prompt needs 137.2 GiB; this chat states 586.0 MiB.";
                         // 137.2 GiB is about 147.3 billion bytes, so the target and the error
                         // text state the same amount in two units.
                         m.preparationBudgetTargets[c.id] = 147'300'000'000;
                     }));
    out.emplace_back("chat", "gone", shotScreen([](ScriptedChatModel&, Conversation&) {}, nullptr));
    // Replaces the builder of the entry just added, so the one from shotScreen() does not run. No
    // entry may be added between these two statements, because back() must still be this one.
    std::get<2>(out.back()) = [](QVBoxLayout* layout, QWidget* owner) {
        auto* model = new ScriptedChatModel(owner);
        // The model has no chats, so a random id cannot match one and the view is asked for a chat
        // that is not there.
        auto* view = new ConversationView(*model, Uuid::random(), owner);
        view->setMinimumHeight(300);
        layout->addWidget(view);
    };
    return out;
}
