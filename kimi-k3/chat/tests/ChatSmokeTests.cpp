// The chat's library part end to end on a seeded vocabulary: the conversation's prompt ids, token
// text streamed with incomplete characters held back, the reply's cut, and the figures of a reply
// computed from a recorded event sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "chat/ChatFigures.hpp"
#include "chat/ReplyCut.hpp"
#include "kimi-k3/chat/K3ChatConversation.hpp"
#include "kimi-k3/chat/K3ChatDialogue.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/JSONText.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

namespace corvane {
namespace {

// Built at the first call and shared by the tests below. It has to be one long-lived object,
// because the streamed text keeps a reference to the vocabulary it was made with.
const TikTokenVocabulary& vocabulary() {
    static const TikTokenVocabulary instance(
        tokenizertesting::tiktokenModel(tokenizertesting::trainOnMixedText(47, 1 << 16, 400)));
    return instance;
}

std::int64_t control(K3SpecialToken token) { return vocabulary().controlTokenID(token); }

// Prompt building -----------------------------------------------------------------------------

TEST(K3ChatConversationTest, SendsEveryEarlierTurnThenTheNewOneAndTheGenerationPrefix) {
    // The reply goes in as ids while the expected prompt is built from its words, so the two id
    // lists agree only if the stored reply decodes to exactly "Hello there" and is encoded again
    // as an assistant message.
    K3ChatConversation conversation;
    const std::vector<std::int64_t> firstReply = vocabulary().encodeOrdinary("Hello there");
    conversation.appendTurn("Hi", firstReply, vocabulary());

    const std::vector<std::int64_t> ids = conversation.promptIDsWith("And now?", vocabulary());

    K3NoThinkingChatPrompt expected{
        {K3ChatMessage(K3ChatRole::user, "Hi"), K3ChatMessage(K3ChatRole::assistant, "Hello there"),
         K3ChatMessage(K3ChatRole::user, "And now?")},
        true};
    EXPECT_EQ(ids, expected.encode(vocabulary()));
    // The prompt ends with the open assistant message and its open response.
    const std::vector<std::int64_t> responseHead = K3NoThinkingChatPrompt{{}, true}.encode(vocabulary());
    // Guards the subtraction in the next check: with a prompt shorter than the head, the iterator
    // would start before the prompt's first id.
    ASSERT_GE(ids.size(), responseHead.size());
    EXPECT_TRUE(std::equal(responseHead.begin(), responseHead.end(), ids.end() - responseHead.size()));
    EXPECT_EQ(ids.back(), control(K3SpecialToken::separator));
}

// Asking for a prompt stores nothing, even though the new user message is part of the ids
// returned. The history grows through appendTurn, once the reply is known.
TEST(K3ChatConversationTest, FirstTurnIsTheUserMessageWithThePrefixAlone) {
    const K3ChatConversation conversation;
    EXPECT_EQ(conversation.promptIDsWith("Hello", vocabulary()),
              (K3NoThinkingChatPrompt{{K3ChatMessage(K3ChatRole::user, "Hello")}, true}.encode(vocabulary())));
    EXPECT_TRUE(conversation.messages().empty());
}

// A control marker typed by the user must not become part of a prompt. The refusal quotes the
// marker, and the history still holds the two messages of the first turn, so the chat can go on
// with other text.
TEST(K3ChatConversationTest, RefusesUserTextThatSpellsAControlTokenAndKeepsTheConversation) {
    K3ChatConversation conversation;
    conversation.appendTurn("Hi", vocabulary().encodeOrdinary("ok"), vocabulary());
    try {
        (void)conversation.promptIDsWith("try <|sep|> this", vocabulary());
        FAIL() << "a control marker was accepted";
    } catch (const TinyK3Error& error) {
        EXPECT_NE(std::string(error.what()).find("'<|sep|>'"), std::string::npos) << error.what();
    }
    EXPECT_EQ(conversation.messages().size(), 2u);
}

TEST(K3ChatConversationTest, KeepsOnlyTheReplysMergeableTextForLaterTurns) {
    std::vector<std::int64_t> reply = vocabulary().encodeOrdinary("ab");
    // Puts a control id behind the first ordinary id. Position 1 exists whether the vocabulary
    // encodes "ab" as one id or as two, and the kept text must be "ab" in both cases.
    reply.insert(reply.begin() + 1, control(K3SpecialToken::open));
    reply.push_back(vocabulary().baseTokenCount() + 8);  // a reserved slot
    K3ChatConversation conversation;
    conversation.appendTurn("Hi", reply, vocabulary());
    ASSERT_EQ(conversation.messages().size(), 2u);
    EXPECT_EQ(conversation.messages()[1].content(), "ab");
    EXPECT_EQ(conversation.messages()[1].role(), K3ChatRole::assistant);
    // What was kept has to be fit for the next prompt: neither the control id nor the reserved
    // slot may leave text behind that the encoder refuses.
    EXPECT_NO_THROW((void)conversation.promptIDsWith("next", vocabulary()));
}

// Streamed token text --------------------------------------------------------------------------

struct StreamCase {
    std::string name;
    std::vector<std::int64_t> ids;   // below 256: the single byte of that value
    std::vector<std::string> shown;  // what each push hands out
    std::string atFinish;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

// A reply's text as the dialogue hands it to the chat (the dialogue outlives it).
std::unique_ptr<ChatReplyText> replyText() {
    static const K3ChatDialogue streaming(vocabulary());
    return streaming.replyText();
}

class StreamingTokenTextTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamingTokenTextTest, HoldsBackOnlyIncompleteCharacters) {
    const StreamCase& c = GetParam();
    const auto text = replyText();
    // The loop indexes the expected texts by the id's position, so a case with too few of them
    // ends here and does not read past the end.
    ASSERT_EQ(c.ids.size(), c.shown.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(text->push(c.ids[i]), c.shown[i]) << "after id " << i;
    EXPECT_EQ(text->finish(), c.atFinish);
    // Nothing stays held back: the next character is shown at once.
    EXPECT_EQ(text->push('z'), "z");
}

// U+FFFD in UTF-8, the text that stands in for ill-formed bytes.
const std::string replacement = "\xEF\xBF\xBD";

// The ill-formed cases differ in when the bytes can be judged. 0x80 cannot begin a character and
// is replaced at once. 0xC3 may begin one and waits; 'a' cannot continue it, so both come out
// together. 0xED waits too, but 0xA0 after it would spell a surrogate, so each of the two bytes
// gets its own replacement. 0xE2 0x82 is a correct beginning that never ends, so finish gives one
// replacement for both bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingTokenTextTest,
    ::testing::Values(StreamCase{"AsciiAtOnce", {'h', 'i'}, {"h", "i"}, ""},
                      StreamCase{"TwoByteCharacterSplit", {0xC3, 0xA9}, {"", "\xC3\xA9"}, ""},
                      StreamCase{
                          "FourByteCharacterSplit", {0xF0, 0x9F, 0x98, 0x80}, {"", "", "", "\xF0\x9F\x98\x80"}, ""},
                      StreamCase{"LeadThenAsciiIsOneReplacement", {0xC3, 'a'}, {"", replacement + "a"}, ""},
                      StreamCase{"StrayContinuationAtOnce", {0x80}, {replacement}, ""},
                      StreamCase{"SurrogateLeadIsIllFormedAtOnce", {0xED, 0xA0}, {"", replacement + replacement}, ""},
                      StreamCase{"UnfinishedAtTheEnd", {'x', 0xE2, 0x82}, {"x", "", ""}, replacement}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A control id has no bytes that could complete the waiting 0xE2, so the unfinished character is
// given up first and its replacement stands before the control's name. Nothing is left for finish.
TEST(StreamingTokenTextTest, ControlFlushesPendingBytesThenShowsItsName) {
    const auto text = replyText();
    EXPECT_EQ(text->push(0xE2), "");
    EXPECT_EQ(text->push(control(K3SpecialToken::endOfMessage)), replacement + "<|end_of_msg|>");
    EXPECT_EQ(text->finish(), "");
}

// Decoding the whole list at once is the reference. Pushing the ids one by one must give the same
// text wherever the id boundaries fall, also inside ill-formed sequences. The fixed seed repeats
// the same 200 replies in each run, so a reported round can be reproduced.
TEST(StreamingTokenTextTest, WholeReplyEqualsTheVocabularysDecode) {
    tokenizertesting::SeededRandom random(4747);
    const auto vocabularySize = static_cast<std::uint64_t>(vocabulary().vocabularySize());
    for (int round = 0; round < 200; ++round) {
        std::vector<std::int64_t> ids;
        const std::uint64_t length = 1 + random.below(24);
        for (std::uint64_t i = 0; i < length; ++i) {
            // Mostly single bytes, so that characters split across ids are common.
            const std::uint64_t pick = random.below(10);
            // Six picks in ten give a byte from 0x80 to 0xF7, which is a continuation, a lead or
            // ill-formed; three give an id below the last 256 of the vocabulary, and one gives an
            // id among those last 256.
            ids.push_back(static_cast<std::int64_t>(pick < 6   ? 0x80 + random.below(0x78)
                                                    : pick < 9 ? random.below(vocabularySize - 256)
                                                               : vocabularySize - 256 + random.below(256)));
        }
        const auto text = replyText();
        std::string shown;
        for (const std::int64_t id : ids) shown += text->push(id);
        shown += text->finish();
        ASSERT_EQ(shown, vocabulary().decode(ids)) << "round " << round;
    }
}

// Reply cut ----------------------------------------------------------------------------------------

struct CutCase {
    std::string name;
    std::int64_t slot;  // control slot appended after two ordinary ids; -1: none
    // Ids left after the cut: 2 when the control ends the reply, 4 when it stays in the reply, 3
    // when no control was added.
    std::size_t kept;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

const K3ChatDialogue& dialogue() {
    static const K3ChatDialogue made(vocabulary());
    return made;
}

// The reply the chat keeps: the ids before the dialogue's first stop.
std::vector<std::int64_t> replyOf(const std::vector<std::int64_t>& ids) {
    return idsBeforeFirstStop(ids, [](std::int64_t id) { return dialogue().isReplyStop(id); });
}

// Each case is checked twice, through the cut itself and through the dialogue's own answer for the
// control id, so the two cannot drift apart.
class ReplyCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(ReplyCutTest, CutsAtEndOfSequenceEndOfMessageAndCloseOnly) {
    const CutCase& c = GetParam();
    const std::int64_t base = vocabulary().baseTokenCount();
    std::vector<std::int64_t> ids{'a', 'b'};
    if (c.slot >= 0) ids.push_back(base + c.slot);
    // An id behind the control shows that a stop drops everything after it and not just itself: a,
    // b, stop, c keeps 2 ids.
    ids.push_back('c');
    EXPECT_EQ(replyOf(ids).size(), c.kept);
    // The slot is tested first because -1 means no control; base - 1 would be an ordinary id. A
    // kept count of 2 occurs just where the control is a stop, so it serves as the expected
    // answer.
    EXPECT_EQ(c.slot >= 0 && dialogue().isReplyStop(base + c.slot), c.kept == 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyCutTest,
                         ::testing::Values(CutCase{"EndOfSequence", 1, 2}, CutCase{"EndOfMessage", 2, 2},
                                           CutCase{"Close", 4, 2}, CutCase{"OpenIsKept", 3, 4},
                                           CutCase{"SeparatorIsKept", 5, 4}, CutCase{"BeginningOfSequenceIsKept", 0, 4},
                                           CutCase{"NoControl", -1, 3}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// Two stops are in the list, at positions 1 and 3. Cutting at the later one would keep three ids
// instead of one. The ordinary ids tried include base - 1, the last one before the control slots
// begin.
TEST(ReplyCutTest, CutsAtTheFirstStopAndNeverAtAnOrdinaryID) {
    const std::int64_t base = vocabulary().baseTokenCount();
    const std::vector<std::int64_t> ids{7, base + 4, 8, base + 1};
    EXPECT_EQ(replyOf(ids), (std::vector<std::int64_t>{7}));
    for (const std::int64_t ordinary : {std::int64_t{0}, std::int64_t{1}, base - 1}) {
        EXPECT_FALSE(dialogue().isReplyStop(ordinary)) << ordinary;
    }
    EXPECT_TRUE(replyOf({}).empty());
}

// Figures from a recorded run --------------------------------------------------------------------

RunTelemetry telemetryAt(std::uint64_t budget, std::uint64_t peak) {
    RunTelemetry t;
    t.declaredBudgetBytes = budget;
    t.peakFootprintBytes = peak;
    t.prefillSeconds = 0.5;
    t.decodeSeconds = 2.0;
    // Each triple is a total followed by its dense and its expert part: 400 + 600 = 1,000. The
    // second triple includes the prefill's bytes, so the decode's share is the difference: 1,400 -
    // 400 = 1,000 dense and 7,600 - 600 = 7,000 expert.
    t.prefillBytes = ByteAccounting{1000, 400, 600};
    t.completedTokenBytes = ByteAccounting{9000, 1400, 7600};
    return t;
}

RunPhaseSummary pass(RunPassKind kind, std::int64_t index, double seconds, double deterministic, double stager,
                     double expertWait) {
    // The last field tells the terms that make up the pass's time from those that run beside it.
    // The 9 s of stagedRead are longer than the passes recorded below, so counting them by mistake
    // would push a share far from its expected value.
    return RunPhaseSummary(
        kind, index, 1, seconds,
        {RunPhaseTerm{"deterministicRead", deterministic, std::nullopt, true},
         RunPhaseTerm{"stagerWait", stager, std::nullopt, true}, RunPhaseTerm{"expertIOWait", expertWait, 3, true},
         RunPhaseTerm{"expertGatherCompute", 0.1, 3, true}, RunPhaseTerm{"reclaim", 0.05, 8, true},
         RunPhaseTerm{"stagedRead", 9.0, std::nullopt, false}});
}

// One run of three tokens, the first from the prefill and two from decode passes, ending as
// finished or as cancelled with the same summary. The closing event is the last one, which is what
// lets tests reach the summary through back().
std::vector<RunEvent> recordedRun(bool cancelled) {
    std::vector<RunEvent> events;
    events.push_back(RunEvent{RunEvent::Accepted{}});
    events.push_back(RunEvent{RunEvent::Log{"artifact: /tmp/a"}});
    for (std::int64_t i = 0; i < 3; ++i) {
        events.push_back(RunEvent{RunEvent::Token{TokenEvent{i, 10 + i, std::nullopt, 0.5, i == 0, std::nullopt}}});
    }
    events.push_back(RunEvent{RunEvent::PhaseSummary{pass(RunPassKind::prefill, 0, 0.5, 0.1, 0.0, 0.1)}});
    events.push_back(RunEvent{RunEvent::PhaseSummary{pass(RunPassKind::decode, 1, 1.0, 0.1, 0.1, 0.3)}});
    events.push_back(RunEvent{RunEvent::PhaseSummary{pass(RunPassKind::decode, 2, 1.0, 0.0, 0.2, 0.2)}});
    RunSummary summary;
    summary.tokenIDs = {10, 11, 12};
    // Two tokens after the prefill over the telemetry's 2 s of decode.
    summary.tokensPerSecond = 1.0;
    summary.finalTelemetry = telemetryAt(5000, 4000);
    summary.peakFootprintBytes = 4000;
    summary.budgetRespected = true;
    if (cancelled) {
        events.push_back(RunEvent{RunEvent::Cancelled{summary}});
    } else {
        events.push_back(RunEvent{RunEvent::Finished{summary}});
    }
    return events;
}

// The recorded numbers give round results that can be followed by hand. Bytes per token and bytes
// per second are both 3,500 for the experts because two tokens were decoded in 2 s: 7,000 / 2
// either way. Against the anchor's 2,000 bytes per second that is the ratio 1.75.
TEST(ChatFiguresTest, ComputesEveryFigureFromTheRecordedEvents) {
    const StorageReadAnchor anchor{344064, 3, 2000.0, "O_DIRECT"};
    const ChatFigures figures = computeChatFigures(recordedRun(false), anchor, "O_DIRECT", k3ChatRunReading());

    EXPECT_EQ(figures.outcome, "finished");
    EXPECT_EQ(figures.tokenCount, 3);
    EXPECT_EQ(figures.tokensPerSecond, 1.0);
    // Two decoded tokens read 1,000 deterministic and 7,000 expert bytes after the prefill.
    EXPECT_EQ(figures.denseBytesPerToken, 500.0);
    EXPECT_EQ(figures.expertBytesPerToken, 3500.0);
    EXPECT_EQ(figures.expertBytesPerSecond, 3500.0);
    ASSERT_TRUE(figures.expertRateToStorageRatio);
    EXPECT_DOUBLE_EQ(*figures.expertRateToStorageRatio, 1.75);
    EXPECT_EQ(figures.peakFootprintBytes, 4000u);
    EXPECT_EQ(figures.budgetBytes, 5000u);
    EXPECT_TRUE(figures.budgetRespected);
    // Deterministic reads, stager and expert waits of the three passes over their 2.5 s; the
    // gather compute and the beside term do not count.
    ASSERT_TRUE(figures.ioWaitShare);
    // One sum per pass: the prefill waits 0.1 + 0.0 + 0.1, the first decode pass 0.1 + 0.1 + 0.3
    // and the second 0.0 + 0.2 + 0.2, which makes 1.1 s of 2.5 s, or 0.44.
    EXPECT_DOUBLE_EQ(*figures.ioWaitShare, (0.2 + 0.5 + 0.4) / 2.5);
    ASSERT_TRUE(figures.reclaimShare);
    // Each of the three passes carries 0.05 s of reclaim.
    EXPECT_DOUBLE_EQ(*figures.reclaimShare, 0.15 / 2.5);
    // Dense and expert together: 8,000 bytes over 2 s of decode, twice the storage rate.
    EXPECT_EQ(figures.decodeBytesPerSecond, 4000.0);
    EXPECT_EQ(figures.decodeRateToStorageRatio, 2.0);
    EXPECT_EQ(figures.summarisedPassCount, 3);
    EXPECT_EQ(figures.readPath, "O_DIRECT");

    const nlohmann::ordered_json json = encodeChatFigures(figures);
    EXPECT_EQ(json.at("expertBytesPerToken"), 3500.0);
    EXPECT_EQ(json.at("storageAnchor").at("queueDepth"), 3);
    EXPECT_EQ(json.at("budgetRespected"), true);
}

// Cancelling changes the outcome's name and not the arithmetic, as the closing summary is the
// same. Without an anchor there is nothing to compare the rate with, so the ratio is absent and
// the JSON has no anchor key at all.
TEST(ChatFiguresTest, CancelledRunKeepsItsFiguresAndNamesTheOutcome) {
    const ChatFigures figures =
        computeChatFigures(recordedRun(true), std::nullopt, "POSIX_FADV_DONTNEED", k3ChatRunReading());
    EXPECT_EQ(figures.outcome, "cancelled");
    EXPECT_EQ(figures.expertBytesPerToken, 3500.0);
    EXPECT_FALSE(figures.expertRateToStorageRatio);
    EXPECT_FALSE(encodeChatFigures(figures).contains("storageAnchor"));
}

TEST(ChatFiguresTest, WithoutASummaryTheLastTelemetryServesAndOverBudgetIsReported) {
    std::vector<RunEvent> events;
    events.push_back(RunEvent{RunEvent::Token{TokenEvent{0, 5, std::nullopt, 0.5, true, std::nullopt}}});
    events.push_back(RunEvent{RunEvent::Token{TokenEvent{1, 6, std::nullopt, 0.5, false, std::nullopt}}});
    // One byte over the budget, the smallest excess that has to be reported.
    events.push_back(RunEvent{RunEvent::Telemetry{telemetryAt(3000, 3001)}});
    const ChatFigures figures = computeChatFigures(events, std::nullopt, "page_cache", k3ChatRunReading());
    EXPECT_EQ(figures.outcome, "incomplete");
    EXPECT_FALSE(figures.budgetRespected);
    // Only the second token was decoded after the prefill, so the 7,000 expert bytes are divided
    // by 1.
    EXPECT_EQ(figures.expertBytesPerToken, 7000.0);
    EXPECT_FALSE(figures.ioWaitShare);
    const std::vector<std::string> lines = chatFigureLines(figures);
    const auto peakLine =
        std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("peak "); });
    // The iterator is dereferenced next, so a missing peak line must end the test here.
    ASSERT_NE(peakLine, lines.end());
    EXPECT_NE(peakLine->find("OVER BUDGET"), std::string::npos) << *peakLine;
    EXPECT_NE(peakLine->find("sampled between layers"), std::string::npos) << *peakLine;
    // Searching backwards from position 0 matches only at the very start, so this checks the
    // prefix.
    EXPECT_EQ(budgetExceededText(figures).rfind("budgetExceeded: the run's peak ", 0), 0u);
}

// A run record as the K3 runner writes it: the read path and where the peak came from.
std::vector<std::uint8_t> chatSmokeRunRecord(const std::string& source, const std::optional<std::string>& note) {
    // The sampled peak of 3,000 differs from the summary's 4,000, so a test can tell which of the
    // two a figure was taken from. The two sizes in the read path, 4,096 and 8,192, are the ones
    // that appear as 4.0 KiB dense and 8.0 KiB expert in the text.
    nlohmann::json record = {{"readPath", K3ReadPath{true, 4096, 0, 8192, 0}},
                             {"peakFootprintSource", source},
                             {"sampledPeakFootprintBytes", 3000}};
    // The key is left out, not set to null, when there is no note.
    if (note) record["peakFootprintNote"] = *note;
    const std::string text = record.dump();
    return {text.begin(), text.end()};
}

TEST(ChatFiguresTest, ACancelledRunWithoutAReadPathLineTakesItAndThePeakSourceFromItsRecord) {
    std::vector<RunEvent> events = recordedRun(true);
    // A reference, so that the record is written into the event inside the list. std::get throws
    // if the last event is not the cancelled one.
    auto& summary = std::get<RunEvent::Cancelled>(events.back().value).summary;
    summary.resultJSON = chatSmokeRunRecord("VmHWM", std::nullopt);
    // The empty read path means the engine names none, and this run's log has no read path line
    // either, so the record is the source left.
    const ChatFigures figures = computeChatFigures(events, std::nullopt, "", k3ChatRunReading());
    EXPECT_EQ(figures.outcome, "cancelled");
    EXPECT_EQ(figures.readPath, "uncached: dense 4.0 KiB direct + 0 B dropped, expert 8.0 KiB direct + 0 B dropped");
    EXPECT_EQ(figures.peakSource, "VmHWM");
    EXPECT_EQ(figures.sampledPeakFootprintBytes, 3000u);
    const std::vector<std::string> lines = chatFigureLines(figures);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.find("kernel high-water mark of resident memory, VmHWM") !=
                                      std::string::npos;
                           }),
              lines.end());
    // The peak of 4,000 is within the budget of 5,000, and the text is then empty.
    EXPECT_EQ(budgetExceededText(figures), "");
}

// When the peak was sampled, the record's note gives the reason. It must reach both the figures
// and their JSON unchanged, so that a reader can see why the kernel's mark is not shown.
TEST(ChatFiguresTest, ASampledPeakSaysWhyTheKernelsMarkWasNotUsed) {
    std::vector<RunEvent> events = recordedRun(false);
    auto& summary = std::get<RunEvent::Finished>(events.back().value).summary;
    summary.resultJSON = chatSmokeRunRecord("sampled", "another run shares this process's memory");
    const ChatFigures figures = computeChatFigures(events, std::nullopt, "O_DIRECT", k3ChatRunReading());
    EXPECT_EQ(figures.peakSource, "sampled");
    EXPECT_EQ(figures.peakNote, "another run shares this process's memory");
    EXPECT_EQ(encodeChatFigures(figures).at("peakNote"), "another run shares this process's memory");
}

TEST(ChatFiguresTest, ReadPathComesFromTheRunsLogWhenTheEngineNamesNone) {
    std::vector<RunEvent> events = recordedRun(false);
    // Placed behind the accepted event, as a run would log it. The figure is the line's text
    // without its "read path: " beginning.
    events.insert(events.begin() + 1, RunEvent{RunEvent::Log{"read path: uncached (O_DIRECT where aligned)"}});
    EXPECT_EQ(computeChatFigures(events, std::nullopt, "", k3ChatRunReading()).readPath,
              "uncached (O_DIRECT where aligned)");
    // A read path named by the engine wins over the one in the log.
    EXPECT_EQ(computeChatFigures(events, std::nullopt, "O_DIRECT", k3ChatRunReading()).readPath, "O_DIRECT");
}

// The only token came from the prefill, so no decoded token is left to divide by. The figures are
// then absent, not zero or infinite, although the telemetry does hold bytes and seconds for the
// decode.
TEST(ChatFiguresTest, OnePrefillTokenHasNoPerTokenFigures) {
    std::vector<RunEvent> events;
    events.push_back(RunEvent{RunEvent::Token{TokenEvent{0, 5, std::nullopt, 0.5, true, std::nullopt}}});
    events.push_back(RunEvent{RunEvent::Telemetry{telemetryAt(3000, 10)}});
    const ChatFigures figures = computeChatFigures(events, std::nullopt, "O_DIRECT", k3ChatRunReading());
    EXPECT_FALSE(figures.denseBytesPerToken);
    EXPECT_FALSE(figures.expertBytesPerSecond);
}

TEST(ChatFiguresTest, NonFiniteFigureIsRefusedWhenEncoded) {
    ChatFigures figures;
    figures.tokensPerSecond = std::nan("");
    // JSON has no way to write NaN, and the library would print it as null; throwing keeps a
    // broken figure from looking like one that was not measured.
    EXPECT_THROW((void)encodeChatFigures(figures), JSONEncodingError);
}

}  // namespace
}  // namespace corvane
