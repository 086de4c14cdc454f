/*
 * Drives whole chat turns through the app model with a scripted runner and tokenizer: a send or
 * retry prepares the model, prices the prompt, stores it and starts a run, and the test then
 * yields the run's events itself. After pumpUntilIdle and settle it compares the chat in memory,
 * the stored document, the history and the trace files. The later tests cover the settings that
 * bound a turn, the defaults for new chats and the first chat at launch. A harness must outlive
 * the events it is given, and a turn stays running until a test ends it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "app/orchestration/TurnRefusals.hpp"
#include "app/testing/ChatTurnHarness.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "display-text/CVFormat.hpp"
#include "run-control/controller/PromptTurns.hpp"

namespace corvane {
namespace {

using testing::ChatTurnHarness;

// An absent text makes the reply depend on decoding the ids. The scripted tokenizer uses character
// codes as ids, so 'o' stands for the text "o".
RunEvent chatTurnToken(std::int64_t index, std::int64_t id, std::optional<std::string> text) {
    TokenEvent token;
    token.index = index;
    token.tokenID = id;
    token.text = std::move(text);
    return RunEvent{RunEvent::Token{token}};
}

// The digest decides whether a finished run gets into the history: in the table of endings the
// rows with a digest are recorded and those without are not. The other numbers are fixed, finite
// values a row can overwrite.
RunSummary chatTurnSummary(std::vector<std::int64_t> ids, std::optional<std::string> digest = std::nullopt) {
    RunSummary summary;
    summary.handle = RunHandleID::random();
    summary.model = ModelID::kimiK3;
    summary.tokenIDs = std::move(ids);
    summary.wallSeconds = 2;
    summary.tokensPerSecond = 4;
    summary.peakFootprintBytes = 10;
    summary.budgetRespected = true;
    summary.finalTelemetry.declaredBudgetBytes = 100;
    if (digest) summary.logitsDigest = RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, 0, *digest};
    return summary;
}

// Sixty-four characters, the length of a SHA-256 digest written in hexadecimal.
const std::string chatTurnDigestA(64, 'a');
const std::string chatTurnDigestB(64, 'b');

// Sends `text` in a new chat and returns its id; the turn is running afterwards.
Uuid chatTurnSend(ChatTurnHarness& h, const std::string& text = "hi") {
    const Uuid id = h.addChat();
    h.model->sendPrompt(text, id);
    return id;
}

// The chat must exist and hold a message, as neither is checked here. Returns a copy, which stays
// usable after the chat changes.
Message chatTurnLast(ChatTurnHarness& h, const Uuid& id) { return h.model->conversation(id)->messages.back(); }

// The order matters: the prompt has to be in the stored document by the time the runner checks the
// request, so that a process ending during the run does not lose what the user wrote. The hook
// reads the document from inside the runner's validation to see exactly that moment.
TEST(ChatTurns, GoodSendWritesThePromptBeforeTheRunnerValidates) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    bool promptStoredAtValidation = false;
    h.runner->onValidate = [&](const RunRequest& request) {
        promptStoredAtValidation = h.documentText(id).find("\"text\" : \"hello there\"") != std::string::npos ||
                                   h.documentText(id).find("hello there") != std::string::npos;
        // The runner gets the trimmed prompt, one id per character: "hello there" is 5 + 1 + 5 =
        // 11 tokens, the count the chat is priced with below.
        EXPECT_EQ(request.prompt, Prompt::tokenIDs({'h', 'e', 'l', 'l', 'o', ' ', 't', 'h', 'e', 'r', 'e'}));
    };
    h.model->setDraft("  hello there \n", id);
    h.model->sendPrompt("  hello there \n", id);
    EXPECT_TRUE(promptStoredAtValidation);
    ASSERT_TRUE(h.model->isTurnRunning(id));
    EXPECT_EQ(chatTurnLast(h, id).text, "hello there");
    EXPECT_EQ(chatTurnLast(h, id).role, Message::Role::user);
    // The draft is emptied but its key stays in the map, so the entry is checked to exist before
    // at() reads it.
    ASSERT_TRUE(h.model->drafts.get().count(id));
    EXPECT_EQ(h.model->drafts.get().at(id), "");
    EXPECT_EQ(h.model->preparedPromptTokenCounts.get().at(id), 11);
    EXPECT_EQ(h.model->runningConversationID.get(), id);
    EXPECT_EQ(h.model->runSnapshotConversationID.get(), id);
    EXPECT_EQ(h.lastSessionFile, std::filesystem::path(h.harness.sessionsFolder() + "/" + id.text() + ".v41session"));
}

// Before a model's first turn the composer's draft is priced with the model's own tokenizer: its
// runtime is prepared once for that, whatever is typed after, and no turn starts.
TEST(ChatTurns, TheFirstDraftIsPricedWithTheModelsTokenizer) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    EXPECT_FALSE(h.model->preparedPromptTokenCounts.get().count(id));
    h.model->setDraft("hello there", id);
    EXPECT_EQ(h.preparations, 1);
    ASSERT_TRUE(h.model->preparedPromptTokenCounts.get().count(id)) << "the draft is priced";
    const std::int64_t short_ = h.model->preparedPromptTokenCounts.get().at(id);
    h.model->setDraft("hello there, and a few more words to count", id);
    EXPECT_EQ(h.preparations, 1) << "prepared once";
    // The longer draft is counted anew by the tokenizer kept from the first preparation, so the
    // price follows the typing without loading the model again.
    EXPECT_GT(h.model->preparedPromptTokenCounts.get().at(id), short_);
    EXPECT_FALSE(h.model->isTurnRunning(id));
}

TEST(ChatTurns, BlankPromptChangesNothing) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    h.model->setDraft("draft", id);
    // Read after the draft is set, so the comparison covers the blank send alone.
    const std::string before = h.documentText(id);
    // The draft itself may prepare the model once for pricing; the blank send prepares nothing.
    const int prepared = h.preparations;
    h.model->sendPrompt(" \n\t ", id);
    EXPECT_EQ(h.preparations, prepared);
    EXPECT_EQ(h.documentText(id), before);
    EXPECT_EQ(h.model->drafts.get().at(id), "draft");
}

// One turn runs at a time across the chats. The notice names the busy chat when asked for another
// one and is absent for the busy chat itself. The second send is turned away before any
// preparation, so the counter stays at the 1 of the first send and the other chat stores no
// message.
TEST(ChatTurns, ARunningTurnBlocksSendsElsewhereWithANotice) {
    ChatTurnHarness h;
    const Uuid busy = h.addChat("Busy chat");
    const Uuid other = h.addChat("Other");
    h.model->sendPrompt("one", busy);
    ASSERT_TRUE(h.model->isTurnRunning(busy));
    EXPECT_EQ(h.model->runningConversationNotice(other), "A turn is already running in \u201cBusy chat\u201d.");
    EXPECT_FALSE(h.model->runningConversationNotice(busy));
    EXPECT_FALSE(h.model->canSendNow(other));
    h.model->sendPrompt("two", other);
    EXPECT_EQ(h.preparations, 1);
    EXPECT_TRUE(h.model->conversation(other)->messages.empty());
    h.model->openRunningConversation();
    EXPECT_EQ(h.model->destination.get(), AppModel::Destination::conversation(busy));
}

struct ChatTurnCeilingCase {
    const char* name;
    std::int64_t ceiling;
    bool sends;
};

class ChatTurnCeilings : public ::testing::TestWithParam<ChatTurnCeilingCase> {};

// The ceiling is inclusive: five characters are five tokens, which a ceiling of 5 lets through and
// a ceiling of 4 refuses.
TEST_P(ChatTurnCeilings, PromptTokensAgainstTheCeiling) {
    ChatTurnHarness h;
    h.promptTokenCeiling = GetParam().ceiling;
    const Uuid id = h.addChat();
    const std::string before = h.documentText(id);
    h.model->sendPrompt("12345", id);  // five tokens
    EXPECT_EQ(h.model->isTurnRunning(id), GetParam().sends);
    if (GetParam().sends) return;
    // Reached by refused rows alone. The message below is built with a literal 5 and 4, so another
    // refused row would need these numbers taken from its parameters.
    EXPECT_EQ(h.documentText(id), before);
    EXPECT_TRUE(h.model->isConversationLengthRefusal(id));
    EXPECT_EQ(
        h.model->runPreparationError(id),
        ConversationLengthRefusal(h.model->catalogEntry(ModelID::kimiK3)->descriptor.displayName, 5, 4).message());
}

INSTANTIATE_TEST_SUITE_P(All, ChatTurnCeilings,
                         ::testing::Values(ChatTurnCeilingCase{"equalToTheCeilingSends", 5, true},
                                           ChatTurnCeilingCase{"oneMoreIsRefused", 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChatTurns, AMeasuredReserveAboveTheBudgetIsWordedAndClearedByTyping) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    // A reserve of 3 TiB, more than the chat's budget states, whatever the prompt's length. It is
    // set after the chat is made and before the send, so the refusal comes from pricing this
    // prompt.
    h.workingSetReserve = [](std::int64_t, std::int64_t) { return std::uint64_t{3} << 40; };
    const std::string before = h.documentText(id);
    h.model->sendPrompt("hi", id);
    EXPECT_FALSE(h.model->isTurnRunning(id));
    EXPECT_EQ(h.documentText(id), before);
    // Read before anything is typed, because the target is dropped together with the error. It is
    // the budget that would let the prompt run, and the same number appears in the wording.
    const auto target = h.model->runPreparationBudgetTarget(id);
    ASSERT_TRUE(target);
    const std::uint64_t stated = h.model->conversation(id)->settings.memoryBudgetBytes;
    EXPECT_EQ(h.model->runPreparationError(id),
              "This prompt needs " + CVFormat::bytes(*target) + "; this chat states " + CVFormat::bytes(stated) + ".");
    EXPECT_FALSE(h.model->isConversationLengthRefusal(id));
    // A single typed character is enough: the refusal spoke of the old prompt and would be out of
    // date beside a new one.
    h.model->setDraft("h", id);
    EXPECT_FALSE(h.model->runPreparationError(id));
    EXPECT_FALSE(h.model->runPreparationBudgetTarget(id));
}

TEST(ChatTurns, APreparationErrorIsShownByItsOwnWords) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    // Makes the tokenizer fail while the prompt is being prepared. The exception's own text
    // reaches the user unchanged, and since this happens before the prompt is stored, the chat
    // stays empty.
    h.tokenizer->failure = std::make_exception_ptr(std::runtime_error("invalid UTF-8 at byte 3"));
    h.model->sendPrompt("hi", id);
    EXPECT_EQ(h.model->runPreparationError(id), "invalid UTF-8 at byte 3");
    EXPECT_TRUE(h.model->conversation(id)->messages.empty());
}

// The event table: what a run leaves in the chat and the history when it ends.
struct ChatTurnEndCase {
    const char* name;
    std::function<void(ChatTurnHarness&)> script;
    std::string text;
    // The exact words when given. When absent the words are not compared, but the reply must still
    // carry some exactly when `failure` is set, as in the row whose stream ends early.
    std::optional<std::string> namedError;
    std::optional<MessageFailure> failure;
    bool hasTelemetry;
    // Whether the run reaches the history, which is separate from having telemetry: a summary
    // without a digest gives telemetry but no record.
    bool recordsRun;
};

class ChatTurnEnds : public ::testing::TestWithParam<ChatTurnEndCase> {};

TEST_P(ChatTurnEnds, LeaveTheirReply) {
    const auto& c = GetParam();
    ChatTurnHarness h;
    const Uuid id = chatTurnSend(h);
    ASSERT_TRUE(h.model->isTurnRunning(id));
    c.script(h);
    // The scripted events are taken in by the main loop, so the turn ends while pumping. settle
    // then lets the remaining work finish before the document is read.
    ASSERT_TRUE(h.pumpUntilIdle());
    h.harness.settle();
    EXPECT_FALSE(h.model->runningConversationID.get());
    EXPECT_FALSE(h.model->runningTurnStartedAt.get());
    // The id of the snapshot stays after the running id is cleared, so the chat can go on showing
    // the figures of its last run.
    EXPECT_EQ(h.model->runSnapshotConversationID.get(), id);
    const auto chat = h.model->conversation(id);
    ASSERT_EQ(chat->messages.size(), 2u);
    const Message& reply = chat->messages.back();
    EXPECT_EQ(reply.role, Message::Role::assistant);
    EXPECT_EQ(reply.text, c.text);
    if (c.namedError) {
        EXPECT_EQ(reply.namedError, c.namedError);
    }
    // The words and the kind of failure come as a pair; one without the other would leave a failed
    // reply that cannot be explained or cannot be told apart.
    EXPECT_EQ(reply.namedError.has_value(), c.failure.has_value());
    EXPECT_EQ(reply.failure, c.failure);
    EXPECT_EQ(reply.telemetry.has_value(), c.hasTelemetry);
    EXPECT_EQ(h.model->history.get().size(), c.recordsRun ? 1u : 0u);
    // The stored document reads back as the chat in memory, so the next turn can save too.
    EXPECT_EQ(conversationFromDocumentText(h.documentText(id)), *chat);
    h.model->sendPrompt("next", id);
    EXPECT_TRUE(h.model->isTurnRunning(id));
    EXPECT_EQ(h.model->conversation(id)->messages.size(), 3u);
}

// However a run ends, a reply is stored, even an empty one, so the next prompt follows an answer.
// A cancelled run keeps the text it had, "xyz", along with its telemetry. A stream that ends
// without a summary keeps its text but has no telemetry to store.
INSTANTIATE_TEST_SUITE_P(
    All, ChatTurnEnds,
    ::testing::Values(
        ChatTurnEndCase{"text",
                        [](ChatTurnHarness& h) {
                            h.yield(chatTurnToken(0, 'o', "o"));
                            h.yield(chatTurnToken(1, 'k', "k"));
                            h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({'o', 'k'}, chatTurnDigestA)}});
                        },
                        "ok", std::nullopt, std::nullopt, true, true},
        ChatTurnEndCase{"emptyTextStillLeavesAReply",
                        [](ChatTurnHarness& h) { h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({})}}); }, "",
                        std::nullopt, std::nullopt, true, false},
        ChatTurnEndCase{"tokensWithoutTextAreDecoded",
                        [](ChatTurnHarness& h) {
                            h.yield(chatTurnToken(0, 'a', std::nullopt));
                            h.yield(chatTurnToken(1, 'b', std::nullopt));
                            h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({'a', 'b'})}});
                        },
                        "ab", std::nullopt, std::nullopt, true, false},
        ChatTurnEndCase{"cancelledAfterThreeTokens",
                        [](ChatTurnHarness& h) {
                            h.yield(chatTurnToken(0, 'x', "x"));
                            h.yield(chatTurnToken(1, 'y', "y"));
                            h.yield(chatTurnToken(2, 'z', "z"));
                            h.yield(RunEvent{RunEvent::Cancelled{chatTurnSummary({'x', 'y', 'z'})}});
                        },
                        "xyz", "cancelled \u2014 stopped at a layer boundary", MessageFailure::stopped, true, false},
        ChatTurnEndCase{"summaryWithoutFooterKeepsNoRecord",
                        [](ChatTurnHarness& h) {
                            h.yield(chatTurnToken(0, 'o', "o"));
                            h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({'o'})}});
                        },
                        "o", std::nullopt, std::nullopt, true, false},
        ChatTurnEndCase{"nonFiniteTelemetrySaves",
                        [](ChatTurnHarness& h) {
                            // JSON has no way to write NaN or infinity. The turn must still save a
                            // document that parses and equals the chat in memory, or the next turn
                            // could not save either.
                            RunSummary summary = chatTurnSummary({'o'}, chatTurnDigestA);
                            summary.wallSeconds = std::numeric_limits<double>::quiet_NaN();
                            summary.tokensPerSecond = std::numeric_limits<double>::infinity();
                            h.yield(chatTurnToken(0, 'o', "o"));
                            h.yield(RunEvent{RunEvent::PhaseSummary{RunPhaseSummary(
                                RunPassKind::decode, 0, 1, std::numeric_limits<double>::quiet_NaN(), {})}});
                            h.yield(RunEvent{RunEvent::Finished{summary}});
                        },
                        "o", std::nullopt, std::nullopt, true, true},
        ChatTurnEndCase{"streamEndingEarlyHalts",
                        [](ChatTurnHarness& h) {
                            h.yield(chatTurnToken(0, 'o', "o"));
                            // Closes the stream with neither a Finished nor a Cancelled event, so
                            // the text must be kept from the tokens alone.
                            h.runner->events().finish();
                        },
                        "o", std::nullopt, MessageFailure::reviewModel, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChatTurnRefusalCase {
    const char* name;
    RunError error;
    // Whether the runner refuses when the request is checked, or halts the run before reading.
    bool atValidation;
    // Empty for the budget refusal, whose words include the budget the chat states, a number the
    // table cannot know before the harness has made the chat.
    std::string words;
};

class ChatTurnRefusals : public ::testing::TestWithParam<ChatTurnRefusalCase> {};

// A turn the runner refuses before it runs leaves the chat as it was: no prompt and no reply stored,
// the document unchanged, the prompt back in the composer and the refusal worded beside it. The
// next prompt is judged on its own.
TEST_P(ChatTurnRefusals, ARunnerRefusingBeforeTheRunLeavesTheChatAsItWas) {
    const ChatTurnRefusalCase& c = GetParam();
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    // A completed first turn gives the chat a prompt and a reply, so the comparison shows that a
    // refusal leaves earlier messages alone and not just an empty chat.
    h.model->sendPrompt("first", id);
    h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({})}});
    ASSERT_TRUE(h.pumpUntilIdle());
    const Conversation before = *h.model->conversation(id);
    const std::string documentBefore = h.documentText(id);

    if (c.atValidation) h.runner->validateError = std::make_exception_ptr(c.error);
    // The spaces around the draft are deliberate: the prompt is trimmed for sending, yet the
    // composer must get back exactly what was typed.
    h.model->setDraft("  a prompt the runner refuses ", id);
    h.model->sendPrompt("  a prompt the runner refuses ", id);
    // In this case the send succeeds and the run has begun, so the prompt is already stored. The
    // error arrives through the event stream, and the turn has to be undone: the prompt leaves the
    // document again and returns to the draft.
    if (!c.atValidation) {
        h.runner->events().finish(std::make_exception_ptr(c.error));
        ASSERT_TRUE(h.pumpUntilIdle());
    }
    h.harness.settle();
    EXPECT_FALSE(h.model->runningConversationID.get()) << c.name;
    EXPECT_EQ(h.model->conversation(id)->messages, before.messages) << c.name;
    EXPECT_EQ(h.documentText(id), documentBefore) << c.name << ": the document is as it was";
    EXPECT_EQ(h.model->drafts.get().at(id), "  a prompt the runner refuses ") << c.name;
    // No words given: the budget refusal's, naming what the runner needs and what the chat states.
    const std::string words =
        !c.words.empty() ? c.words : budgetRefusalText(3ull << 30, before.settings.memoryBudgetBytes);
    EXPECT_EQ(h.model->runPreparationError(id), words) << c.name;
    if (c.words.empty()) {
        EXPECT_EQ(h.model->runPreparationBudgetTarget(id), 3ull << 30);
    }

    // The hook keeps its error until it is cleared, and would refuse the next prompt as well.
    h.runner->validateError = nullptr;
    h.model->sendPrompt("short", id);
    ASSERT_TRUE(h.model->isTurnRunning(id)) << c.name << ": the next prompt is not refused for the last one";
    EXPECT_EQ(chatTurnLast(h, id).text, "short");
    // Just the new prompt is added, since its run has not ended yet. The refused prompt must not
    // be counted among the messages.
    EXPECT_EQ(h.model->conversation(id)->messages.size(), before.messages.size() + 1);
    EXPECT_FALSE(h.model->runPreparationError(id)) << c.name;
    h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({})}});
    ASSERT_TRUE(h.pumpUntilIdle());
}

// The budget row states a need of 3 GiB (3 << 30), which must come back as the budget target as
// well as in the words. The others must show the error's own description. The last row differs in
// time: the run halts after it was started.
INSTANTIATE_TEST_SUITE_P(
    All, ChatTurnRefusals,
    ::testing::Values(
        ChatTurnRefusalCase{"scopeRefused", RunError(RunError::ScopeRefused{"/m"}), true,
                            RunError(RunError::ScopeRefused{"/m"}).description()},
        ChatTurnRefusalCase{"tooManyTokens", RunError(RunError::TooManyTokens{9, 1, ModelID::kimiK3}), true,
                            RunError(RunError::TooManyTokens{9, 1, ModelID::kimiK3}).description()},
        ChatTurnRefusalCase{"artifactNotReady", RunError(RunError::ArtifactNotReady{"x"}), true,
                            RunError(RunError::ArtifactNotReady{"x"}).description()},
        ChatTurnRefusalCase{"budgetBelowMinimumIsWordedWithItsTarget",
                            RunError(RunError::BudgetBelowMinimum{1, 3ull << 30, ModelID::kimiK3}), true, ""},
        ChatTurnRefusalCase{
            "promptHaltedBeforeAnyRead",
            RunError(RunError::PromptNotSupported{"this prompt of 90642 tokens needs more"}), false,
            RunError(RunError::PromptNotSupported{"this prompt of 90642 tokens needs more"}).description()}),
    [](const auto& info) { return std::string(info.param.name); });

// The run is still going when its chat is deleted, and the session file is written after the
// deletion, as a run that has not stopped yet could do. So the file has to be removed when the
// turn ends, and the late Cancelled event must not write the deleted document again.
TEST(ChatTurns, AChatDeletedMidTurnGetsNoReplyAndLosesItsSession) {
    ChatTurnHarness h;
    const Uuid id = chatTurnSend(h);
    h.model->deleteConversation(id);
    std::filesystem::create_directories(h.harness.sessionsFolder());
    const std::string session = h.harness.sessionsFolder() + "/" + id.text() + ".v41session";
    std::ofstream(session) << "s";
    h.yield(RunEvent{RunEvent::Cancelled{chatTurnSummary({})}});
    ASSERT_TRUE(h.pumpUntilIdle());
    h.harness.settle();
    EXPECT_FALSE(h.model->runningConversationID.get());
    EXPECT_FALSE(h.model->conversation(id));
    EXPECT_FALSE(std::filesystem::exists(session));
    EXPECT_FALSE(std::filesystem::exists(h.documentPath(id)));
}

// The record is offered once the turn is over, since its file is still being written before that.
// It lies directly in the traces folder and is marked as holding no token ids.
TEST(ChatTurns, TraceAndLastRecordFile) {
    ChatTurnHarness h;
    const Uuid id = chatTurnSend(h);
    EXPECT_FALSE(h.model->lastRunRecordFile(id));  // while it runs
    h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({})}});
    ASSERT_TRUE(h.pumpUntilIdle());
    h.harness.settle();
    const auto file = h.model->lastRunRecordFile(id);
    ASSERT_TRUE(file);
    EXPECT_EQ(std::filesystem::path(file->path).parent_path(), std::filesystem::path(h.harness.tracesFolder()));
    EXPECT_FALSE(file->containsTokenIDs);
}

// The false argument gives a store that does not persist. The turn runs as usual, but not even the
// traces folder may be created.
TEST(ChatTurns, NonPersistentStoreWritesNoTrace) {
    ChatTurnHarness h(false);
    const Uuid id = chatTurnSend(h);
    EXPECT_TRUE(h.model->isTurnRunning(id));
    h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({})}});
    ASSERT_TRUE(h.pumpUntilIdle());
    EXPECT_FALSE(std::filesystem::exists(h.harness.tracesFolder()));
    EXPECT_FALSE(h.model->lastRunRecordFile(id));
}

// Finishes the running turn of `id` with `text` and the digest.
void chatTurnFinish(ChatTurnHarness& h, const std::string& text, const std::string& digest) {
    // One token per byte, with the same ids repeated in the summary. Keep `text` to ASCII, because
    // a byte above 127 may become a negative id where char is signed. The ASSERT leaves this
    // helper but not the test that called it.
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < text.size(); ++i) {
        h.yield(chatTurnToken(static_cast<std::int64_t>(i), text[i], std::string(1, text[i])));
        ids.push_back(text[i]);
    }
    h.yield(RunEvent{RunEvent::Finished{chatTurnSummary(ids, digest)}});
    ASSERT_TRUE(h.pumpUntilIdle());
    h.harness.settle();
}

// Retrying removes the old reply, so its digest has to be taken over by the run first. With the
// same digest from the second run the comparison reports a match, and the new reply brings the
// chat back to two messages.
TEST(ChatTurnRetry, AnIdenticalRunMatchesTheRemovedRepliesDigest) {
    ChatTurnHarness h;
    const Uuid id = chatTurnSend(h, "q");
    chatTurnFinish(h, "a", chatTurnDigestA);
    ASSERT_EQ(chatTurnLast(h, id).telemetry->logitsDigest, chatTurnDigestA);
    h.model->retryTurn(id);
    ASSERT_TRUE(h.model->isTurnRunning(id));
    EXPECT_EQ(h.model->run().previousDigest(), chatTurnDigestA);
    // The old reply left the stored chat before the new run started.
    EXPECT_EQ(h.model->conversation(id)->messages.size(), 1u);
    chatTurnFinish(h, "a", chatTurnDigestA);
    ASSERT_TRUE(h.model->run().snapshot().reproducibility);
    EXPECT_EQ(h.model->run().snapshot().reproducibility->matchesPreviousRun, true);
    EXPECT_EQ(h.model->conversation(id)->messages.size(), 2u);
}

// After a turn the dial prices the chat's next turn (the chat as it stands, a new message of up to
// 64 tokens): its minimum rises past what the last turn needed, the chat cannot send at the old
// budget, and the last turn is still answered again at the budget it ran at.
TEST(ChatTurnRetry, TheDialPricesTheNextTurnAndTheLastIsAnsweredAgainAtItsBudget) {
    ChatTurnHarness h;
    // A gibibyte a token, so the reserve decides the minimum over the entry's stated one.
    h.workingSetReserve = [](std::int64_t promptTokens, std::int64_t) {
        return static_cast<std::uint64_t>(promptTokens) << 30;
    };
    const Uuid id = h.addChat();
    h.model->setMemoryBudget(std::uint64_t{1} << 40, id);
    h.model->sendPrompt("question", id);
    ASSERT_TRUE(h.model->isTurnRunning(id)) << h.model->runPreparationError(id).value_or("");
    const std::int64_t asked = h.model->preparedPromptTokenCounts.get().at(id);
    // Worked out with the reserve passed in, because the one stored for the chat is replaced when
    // the turn ends and the next turn is priced.
    const std::uint64_t ranAt =
        h.model->budgetPlan(*h.model->conversation(id), std::nullopt, static_cast<std::uint64_t>(asked) << 30)
            ->profile.planMinimumBytes();
    chatTurnFinish(h, "an answer", chatTurnDigestA);

    const std::int64_t next = h.model->preparedPromptTokenCounts.get().at(id);
    EXPECT_GE(next, asked + 9 + 64) << "the prompt, the reply, and a new message";
    const std::optional<BudgetPlan> plan = h.model->budgetPlan(*h.model->conversation(id));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->profile.workingSetReserveBytes, static_cast<std::uint64_t>(next) << 30);
    // At this budget a new message is refused but the retry starts: a retry is priced for the
    // prompt it answers, not for a chat that has grown by a reply and another message.
    h.model->setMemoryBudget(ranAt, id);
    EXPECT_FALSE(h.model->canSendNow(id)) << "the next turn needs more than the last";

    h.model->retryTurn(id);
    ASSERT_TRUE(h.model->isTurnRunning(id)) << h.model->runPreparationError(id).value_or("not started");
    EXPECT_EQ(h.model->preparedPromptTokenCounts.get().at(id), asked);
    chatTurnFinish(h, "an answer", chatTurnDigestA);
}

TEST(ChatTurnRetry, ARefusedRetryKeepsTheOldReply) {
    ChatTurnHarness h;
    const Uuid id = chatTurnSend(h, "q");
    chatTurnFinish(h, "a", chatTurnDigestA);
    const std::string before = h.documentText(id);
    // Raised after the first turn is done, so the retry alone is refused. The refusal must come
    // before the old reply is removed, or the user would lose an answer and get none in return.
    h.workingSetReserve = [](std::int64_t, std::int64_t) { return std::uint64_t{3} << 40; };
    h.model->retryTurn(id);
    EXPECT_FALSE(h.model->isTurnRunning(id));
    EXPECT_EQ(h.documentText(id), before);
    EXPECT_EQ(chatTurnLast(h, id).text, "a");
    ASSERT_TRUE(h.model->runPreparationError(id));
    // rfind with position 0 tests whether the text starts with these words; the amounts after them
    // are left open.
    EXPECT_EQ(h.model->runPreparationError(id)->rfind("This prompt needs ", 0), 0u);
}

// A chat that ends with its prompt (its turn stored no reply) is answered again without losing the
// previous turn's reply.
TEST(ChatTurnRetry, APromptLastChatKeepsItsEarlierReply) {
    ChatTurnHarness h;
    const Uuid id = chatTurnSend(h, "q1");
    chatTurnFinish(h, "a1", chatTurnDigestA);
    // Appends the prompt straight to the chat instead of sending it, which gives a chat that ends
    // with a question and has no run for it.
    h.model->updateConversation(id, [](Conversation& c) {
        Message prompt;
        prompt.id = Uuid::random();
        prompt.text = "q2";
        c.append(prompt);
    });
    h.model->retryTurn(id);
    ASSERT_TRUE(h.model->isTurnRunning(id));
    // No reply is removed here, so there is no earlier digest to compare with; taking the one of
    // "a1" would compare answers to different questions.
    EXPECT_FALSE(h.model->run().previousDigest());
    const auto messages = h.model->conversation(id)->messages;
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].text, "a1");
    EXPECT_EQ(messages[2].text, "q2");
}

// Preparing a model is the costly step, so a retry that cannot start must stop before it. The
// empty chat leaves the counter at 0, and the busy one at the 1 its own send caused.
TEST(ChatTurnRetry, NothingWithoutAPromptOrWhileARunRuns) {
    ChatTurnHarness h;
    const Uuid empty = h.addChat();
    h.model->retryTurn(empty);
    EXPECT_EQ(h.preparations, 0);
    const Uuid busy = chatTurnSend(h, "q");
    h.model->retryTurn(busy);
    EXPECT_EQ(h.preparations, 1);
}

TEST(ChatTurnSettings, NoModelChangeWhileTheChatsTurnRuns) {
    ChatTurnHarness h;
    const Uuid id = chatTurnSend(h);
    const auto before = h.model->conversation(id)->settings;
    // Choosing the same model again is not without effect on an idle chat, where it carries the
    // budget into the plan's range. During a turn the settings must stay as they are, so the whole
    // value is compared.
    h.model->setModel(ModelID::kimiK3, id);
    EXPECT_EQ(h.model->conversation(id)->settings, before);
}

TEST(ChatTurnSettings, DefaultsArePersisted) {
    ChatTurnHarness h;
    const auto plan = h.model->makeBudgetPlan(ModelID::kimiK3);
    ASSERT_TRUE(plan);
    // Above the plan minimum, so it is accepted, and an odd enough number that it would not come
    // back by chance from a default.
    const std::uint64_t budget = plan->profile.planMinimumBytes() + 123;
    h.model->setDefaultBudget(budget, ModelID::kimiK3);
    h.model->setDefaultModelForNewChats(ModelID::kimiK3);
    const auto stored = h.harness.userDefaults->data(NewChatDefaults::defaultsKey);
    ASSERT_TRUE(stored);
    const NewChatDefaults read = newChatDefaultsFromText(std::string(stored->begin(), stored->end()));
    // The key is written out as text on purpose: the stored defaults depend on it, and a changed
    // id would orphan the budgets already saved.
    EXPECT_EQ(read.budgetBytes.at("kimi-k3"), budget);
    EXPECT_EQ(read.model, ModelID::kimiK3);
}

struct DefaultEntryCase {
    const char* name;
    // Gets the plan as well, so a row can place its value relative to the minimum or the ceiling
    // instead of fixing a number of bytes.
    std::function<void(AppModel&, const BudgetPlan&)> enter;
    const char* refusalFragment;  // empty: accepted
};

void PrintTo(const DefaultEntryCase& c, std::ostream* out) { *out << c.name; }

class ChatTurnDefaultEntry : public ::testing::TestWithParam<DefaultEntryCase> {};

// A new-chat default the model cannot run with is refused where it is entered, with the rule and
// the range, and nothing is stored; an accepted entry clears the refusal.
TEST_P(ChatTurnDefaultEntry, RefusesWithTheRuleAndTheRangeOrStores) {
    ChatTurnHarness h;
    const auto plan = h.model->makeBudgetPlan(ModelID::kimiK3);
    ASSERT_TRUE(plan);
    // Both the defaults in memory and the stored bytes are kept, since a refused entry must change
    // neither.
    const NewChatDefaults before = h.model->defaults();
    const auto storedBefore = h.harness.userDefaults->data(NewChatDefaults::defaultsKey);
    GetParam().enter(*h.model, *plan);
    const std::string fragment = GetParam().refusalFragment;
    if (fragment.empty()) {
        EXPECT_FALSE(h.model->defaultsEntryRefusal.get());
        EXPECT_NE(h.model->defaults(), before);
        return;
    }
    ASSERT_TRUE(h.model->defaultsEntryRefusal.get());
    EXPECT_NE(h.model->defaultsEntryRefusal.get()->find(fragment), std::string::npos)
        << *h.model->defaultsEntryRefusal.get();
    EXPECT_EQ(h.model->defaults(), before);
    EXPECT_EQ(h.harness.userDefaults->data(NewChatDefaults::defaultsKey), storedBefore);

    // The plan minimum itself is accepted, so the lower end of the range belongs to it. This also
    // shows that a refusal does not block later entries.
    h.model->setDefaultBudget(plan->profile.planMinimumBytes(), ModelID::kimiK3);
    EXPECT_FALSE(h.model->defaultsEntryRefusal.get()) << "an accepted entry clears the refusal";
}

// Starts from the model's current defaults, so the depth is the one thing that differs and the one
// thing that can be refused.
NewChatDefaults defaultsWithReadAhead(const AppModel& model, std::int64_t depth) {
    NewChatDefaults defaults = model.defaults();
    defaults.deterministicReadAheadLayers = depth;
    return defaults;
}

// The budget rows lie outside the range at both ends, at 1 byte and at the ceiling plus one, and
// then just inside at the minimum plus one. For the read-ahead -3 and 2 fall outside 0...1, while
// 1 is its accepted upper end.
INSTANTIATE_TEST_SUITE_P(
    Entries, ChatTurnDefaultEntry,
    ::testing::Values(
        DefaultEntryCase{"oneByteBudget",
                         [](AppModel& m, const BudgetPlan&) { m.setDefaultBudget(1, ModelID::kimiK3); },
                         "must lie between the plan minimum of "},
        DefaultEntryCase{
            "budgetOverTheDeviceCeiling",
            [](AppModel& m, const BudgetPlan& p) { m.setDefaultBudget(p.deviceCeilingBytes + 1, ModelID::kimiK3); },
            "this device's ceiling of "},
        DefaultEntryCase{"budgetJustAboveThePlanMinimum",
                         [](AppModel& m, const BudgetPlan& p) {
                             m.setDefaultBudget(p.profile.planMinimumBytes() + 1, ModelID::kimiK3);
                         },
                         ""},
        DefaultEntryCase{"negativeReadAhead",
                         [](AppModel& m, const BudgetPlan&) { m.setDefaults(defaultsWithReadAhead(m, -3)); },
                         "A read-ahead of -3 layers cannot be a new-chat default: the supported range is 0...1."},
        DefaultEntryCase{"readAheadOfTwo",
                         [](AppModel& m, const BudgetPlan&) { m.setDefaults(defaultsWithReadAhead(m, 2)); },
                         "the supported range is 0...1"},
        DefaultEntryCase{"readAheadOfOne",
                         [](AppModel& m, const BudgetPlan&) { m.setDefaults(defaultsWithReadAhead(m, 1)); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatTurnSettings, AFittingBudgetClearsTheRefusalARefusedOneKeepsIt) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    // Plants a refusal and its target directly, so no turn is needed to produce them. A budget of
    // 1 cannot cure the refusal and leaves it in place; the plan minimum, the lowest budget that
    // fits, clears both.
    h.model->runPreparationErrors.set({{id, "refused"}});
    h.model->runPreparationBudgetTargets.set({{id, 5}});
    h.model->updateConversationSettings(1, id);  // below the plan minimum
    EXPECT_TRUE(h.model->runPreparationError(id));
    const auto plan = h.model->budgetPlan(*h.model->conversation(id));
    ASSERT_TRUE(plan);
    h.model->updateConversationSettings(plan->profile.planMinimumBytes(), id);
    EXPECT_FALSE(h.model->runPreparationError(id));
    EXPECT_FALSE(h.model->runPreparationBudgetTarget(id));
}

// The first call makes a chat, stores its document and opens it. The second returns nothing,
// because a chat exists by then. startNewChat hands back the same id, since a chat nobody has
// written in serves as the new one and empty chats do not pile up.
TEST(ChatTurnLaunch, AFirstChatIsMadeWhenThereIsNone) {
    ChatTurnHarness h;
    const auto first = h.model->openFirstChatIfNone();
    ASSERT_TRUE(first);
    EXPECT_EQ(h.model->destination.get(), AppModel::Destination::conversation(*first));
    EXPECT_EQ(h.model->conversation(*first)->title, "New chat");
    EXPECT_TRUE(std::filesystem::exists(h.documentPath(*first)));
    EXPECT_FALSE(h.model->openFirstChatIfNone());
    // A second new chat reuses the untouched one.
    EXPECT_EQ(h.model->startNewChat(ModelID::kimiK3), first);
    EXPECT_EQ(h.model->conversations.get().size(), 1u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(ChatTurns, AnUncreatableTraceFolderLeavesTheTurnUntraced) {
    ChatTurnHarness h;
    // A plain file at the folder's path makes creating the folder fail. The temporary stream is
    // closed at the end of this statement, so the file exists before the turn starts.
    std::ofstream(h.harness.tracesFolder()) << "a file where the folder would be";
    const Uuid id = chatTurnSend(h);
    ASSERT_TRUE(h.model->isTurnRunning(id));
    // Tracing is an extra: without a trace the run goes on, its reply is stored and there is
    // merely no record file to offer.
    EXPECT_FALSE(h.model->run().trace());
    h.yield(RunEvent{RunEvent::Finished{chatTurnSummary({})}});
    ASSERT_TRUE(h.pumpUntilIdle());
    EXPECT_EQ(h.model->conversation(id)->messages.size(), 2u);
    EXPECT_FALSE(h.model->lastRunRecordFile(id));
}

TEST(ChatTurnSettings, AModelChangeCarriesAnOwnBudgetIntoTheNewRange) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    // One byte is no preset but a budget of the user's own, and it lies under the new plan's
    // minimum, so the model change raises it to that minimum.
    h.model->setMemoryBudget(1, id);
    // Stands for a reserve measured with the earlier model. It says nothing about the new choice,
    // so setModel has to drop it, or the next plan would be priced with 5 bytes.
    h.model->preparedWorkingSetReserves.set({{id, 5}});
    h.model->setModel(ModelID::kimiK3, id);
    const auto plan = h.model->makeBudgetPlan(ModelID::kimiK3);
    ASSERT_TRUE(plan);
    EXPECT_EQ(h.model->conversation(id)->settings.memoryBudgetBytes, plan->profile.planMinimumBytes());
    EXPECT_TRUE(h.model->preparedWorkingSetReserves.get().empty());
}

}  // namespace
}  // namespace corvane
