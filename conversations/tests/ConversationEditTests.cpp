/*
 * Edits Conversation values in memory and checks the titles, timestamps and session decisions that
 * follow, then checks how telemetry figures become a bytes-per-token number and display texts.
 * Most tests are tables: a row holds a name, an input or an edit, and the expected result, and one
 * loop runs the rows under SCOPED_TRACE so that a failure names its row. Ids and times come from
 * the sample helpers and small numbers, so results do not depend on the clock. Edits are made on
 * fresh or copied conversations, which keeps one row from affecting the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "conversations/documents/Conversation.hpp"
#include "conversations/testing/ConversationSamples.hpp"

namespace corvane {
namespace {

using namespace conversation_samples;

// The count is of pieces, not bytes, so a piece of several bytes is never split; zero times gives
// an empty string.
std::string editRepeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

struct DerivedTitleCase {
    const char* name;
    std::string prompt;
    std::string expected;
};

TEST(ConversationTitle, DerivedFromTheFirstPrompt) {
    const std::string ellipsis = "\u2026";
    const std::string a42 = editRepeat("a", 42);
    // These pieces set bytes, code points and visible characters apart. 42 copies of this one are
    // 126 bytes and 84 code points but 42 characters, so a limit counted in either smaller unit
    // would cut too early.
    const std::string combining = "e\xCC\x81";                                    // é as e + U+0301
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
    const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";                 // JP
    const std::string cjk = "\xE4\xB8\xAD";                                       // 中
    // The limit is 42 characters, with the ellipsis added on top. A longer prompt is cut at the
    // last space among the first 42 if enough text precedes it, otherwise hard at 42. The rows pin
    // that threshold: 22 characters before the space are enough, while 21 are not, so 21 x, a
    // space and 20 y are kept (21 + 1 + 20 = 42).
    const DerivedTitleCase cases[] = {
        {"two words with white space around and blank lines between", "  hello \n\n\t  world  \n", "hello world"},
        {"white space only", " \n\t\xC2\xA0 ", "New chat"},
        {"empty", "", "New chat"},
        {"exactly 42 characters", a42, a42},
        {"43 characters without a space", a42 + "b", a42 + ellipsis},
        {"60 characters, last space in the first 42 after 30",
         editRepeat("x", 30) + " " + editRepeat("y", 29), editRepeat("x", 30) + ellipsis},
        {"60 characters, last space in the first 42 after only 21",
         editRepeat("x", 21) + " " + editRepeat("y", 38), editRepeat("x", 21) + " " + editRepeat("y", 20) + ellipsis},
        {"60 characters, last space after 22", editRepeat("x", 22) + " " + editRepeat("y", 37),
         editRepeat("x", 22) + ellipsis},
        {"a space right after the 42nd character is not among the first 42",
         a42 + " " + "tail", a42 + ellipsis},
        {"combining marks count once (42 of them)", editRepeat(combining, 42), editRepeat(combining, 42)},
        {"combining marks cut at 42", editRepeat(combining, 43), editRepeat(combining, 42) + ellipsis},
        {"ZWJ emoji count once", editRepeat(family, 42), editRepeat(family, 42)},
        {"ZWJ emoji cut whole", editRepeat(family, 43), editRepeat(family, 42) + ellipsis},
        {"flags cut between flags", editRepeat(flag, 44), editRepeat(flag, 42) + ellipsis},
        {"CJK at the boundary", editRepeat(cjk, 42), editRepeat(cjk, 42)},
        {"CJK one over", editRepeat(cjk, 41) + "ab", editRepeat(cjk, 41) + "a" + ellipsis},
        {"a line separator is white space", "one\xE2\x80\xA8two", "one two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Conversation::derivedTitle(c.prompt), c.expected);
        // The same prompt also goes through append on a conversation without messages, which shows
        // that the stored title follows the rule of the static function and still counts as
        // derived, even when it falls back to "New chat".
        Conversation chat = sampleConversation(1);
        chat.append(samplePrompt(2, c.prompt, 9));
        EXPECT_EQ(chat.title, c.expected);
        EXPECT_FALSE(chat.titleIsCustom);
    }
}

TEST(ConversationTitle, LaterPromptsAndCustomTitlesStay) {
    Conversation chat = sampleConversation(1);
    chat.append(samplePrompt(2, "first question", 1));
    chat.append(sampleReply(3, "answer", 2));
    chat.append(samplePrompt(4, "second question", 3));
    // Only the first prompt sets the title; the one with id 4 must not replace it.
    EXPECT_EQ(chat.title, "first question");

    Conversation custom = sampleConversation(1);
    custom.rename("  My chat \n", sampleTime(7));
    EXPECT_EQ(custom.title, "My chat");
    EXPECT_TRUE(custom.titleIsCustom);
    EXPECT_EQ(custom.updatedAt, sampleTime(7));
    // Rename leaves a conversation with no messages, so the first of these prompts would derive a
    // title if titleIsCustom did not prevent it.
    for (int i = 0; i < 3; ++i) custom.append(samplePrompt(static_cast<std::uint8_t>(10 + i), "prompt", 8 + i));
    EXPECT_EQ(custom.title, "My chat");
}

TEST(ConversationTitle, BlankRenameChangesNothing) {
    Conversation chat = sampleConversation(1);
    const Conversation before = chat;
    // The name consists of white space alone, ending in the line separator U+2028. Comparing whole
    // values also proves that updatedAt did not move to time 100.
    chat.rename(" \n\t\xE2\x80\xA8", sampleTime(100));
    EXPECT_EQ(chat, before);
}

TEST(ConversationEdits, AppendStampsTheMessageTime) {
    Conversation chat = sampleConversation(1);
    chat.append(sampleReply(2, "x", 40));
    EXPECT_EQ(chat.updatedAt, sampleTime(40));
    EXPECT_EQ(chat.title, "New chat");  // a reply derives no title
}

TEST(ConversationEdits, RemoveLastReplyKeepsLaterPrompts) {
    Conversation chat = sampleConversation(1);
    chat.append(samplePrompt(2, "p1", 1));
    chat.append(sampleReply(3, "r1", 2));
    chat.append(samplePrompt(4, "p2", 3));
    // The reply removed is the last one, even though a prompt follows it: of p1, r1, p2 only r1
    // goes. What comes back is the last user message, p2, and updatedAt takes the time passed in,
    // not that of a message.
    const auto prompt = chat.removeLastReply(sampleTime(50));
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->id, sampleUuid(4));
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[0].id, sampleUuid(2));
    EXPECT_EQ(chat.messages[1].id, sampleUuid(4));
    EXPECT_EQ(chat.updatedAt, sampleTime(50));
    EXPECT_TRUE(chat.endsWithUserMessage());

    Conversation noReplies = sampleConversation(1);
    noReplies.append(samplePrompt(2, "p1", 1));
    // With no reply to remove, the message list stays as it is, but the last prompt is still
    // returned and the time still stamped.
    EXPECT_EQ(noReplies.removeLastReply(sampleTime(60))->id, sampleUuid(2));
    EXPECT_EQ(noReplies.messages.size(), 1u);
    EXPECT_EQ(noReplies.updatedAt, sampleTime(60));

    Conversation empty = sampleConversation(1);
    // Without messages there is no prompt to return, yet updatedAt moves all the same.
    EXPECT_FALSE(empty.removeLastReply(sampleTime(61)));
    EXPECT_EQ(empty.updatedAt, sampleTime(61));
    EXPECT_FALSE(empty.endsWithUserMessage());
    EXPECT_FALSE(empty.lastUserMessage());
}

// The set function adjusts a default RunTelemetry, generated is the token count passed beside it,
// and an empty expected value means that no figure can be given.
struct BytesPerTokenCase {
    const char* name;
    std::function<void(RunTelemetry&)> set;
    std::int64_t generated;
    std::optional<std::uint64_t> expected;
};

TEST(MessageTelemetryBytes, BytesPerDecodedToken) {
    // Without a stated decode count, one less than the generated count is used, because the first
    // token comes from no decode. A figure in bytesPerToken is taken as it is, but only if bytes
    // are reported and at least one token was decoded.
    const BytesPerTokenCase cases[] = {
        {"the telemetry's own figure", [](RunTelemetry& t) { t.bytesPerToken = 500; }, 5, 500},
        {"one generated token decodes none, even with a figure", [](RunTelemetry& t) { t.bytesPerToken = 500; }, 1,
         std::nullopt},
        {"decoded count from the telemetry wins",
         [](RunTelemetry& t) {
             // The stated count of 4 overrides the 0 that one generated token would give: (1000 -
             // 200) / 4 = 200.
             t.decodeTokensCompleted = 4;
             t.completedTokenBytes = ByteAccounting{1000, std::nullopt, std::nullopt};
             t.prefillBytes = ByteAccounting{200, std::nullopt, std::nullopt};
         },
         1, 200},
        {"difference divided and rounded down",
         [](RunTelemetry& t) {
             // Four generated tokens mean three decoded ones: (1000 - 1) / 3 = 333.
             t.completedTokenBytes = ByteAccounting{1000, std::nullopt, std::nullopt};
             t.prefillBytes = ByteAccounting{1, std::nullopt, std::nullopt};
         },
         4, 333},
        {"a count that went backwards", [](RunTelemetry& t) {
             // Completed bytes below the prefill bytes would give a negative difference, which the
             // unsigned result cannot hold, so there is no figure.
             t.completedTokenBytes = ByteAccounting{100, std::nullopt, std::nullopt};
             t.prefillBytes = ByteAccounting{200, std::nullopt, std::nullopt};
         },
         4, std::nullopt},
        {"bytes not reported", [](RunTelemetry& t) {
             // The flag overrules even a ready figure. The other rows leave it at its default,
             // which must therefore count as reported.
             t.byteAccountingReported = false;
             t.bytesPerToken = 500;
         },
         5, std::nullopt},
        {"no figure and no counts", [](RunTelemetry&) {}, 5, std::nullopt},
        {"zero decoded tokens stated", [](RunTelemetry& t) {
             // A stated zero is not the same as a missing count: it must not fall back to the 8
             // tokens that 9 generated ones would give.
             t.decodeTokensCompleted = 0;
             t.bytesPerToken = 5;
         },
         9, std::nullopt},
        {"the lowest generated count", [](RunTelemetry& t) { t.bytesPerToken = 5; },
         std::numeric_limits<std::int64_t>::min(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunTelemetry telemetry;
        c.set(telemetry);
        // In the last row, subtracting one from the lowest std::int64_t would overflow, so that
        // count has to yield nothing without the subtraction being made.
        EXPECT_EQ(MessageTelemetry::bytesPerTokenFrom(telemetry, c.generated), c.expected);
    }
}

struct SessionEditCase {
    const char* name;
    std::function<void(Conversation&)> edit;
    bool invalidates;
};

TEST(ConversationSessionInvalidation, OnlyModelShrinkOrReplacedMessagesDiscardTheSession) {
    // A session survives as long as the model is the same and the earlier messages keep their id,
    // role and text in place. Messages may be added at the end but not taken away, and the other
    // settings edited here do not matter.
    const SessionEditCase cases[] = {
        {"appending a prompt and a reply",
         [](Conversation& c) {
             c.append(samplePrompt(20, "more", 30));
             c.append(sampleReply(21, "reply", 31));
         },
         false},
        {"removing the reply for a regeneration", [](Conversation& c) { c.removeLastReply(sampleTime(40)); }, true},
        {"renaming", [](Conversation& c) { c.rename("name", sampleTime(40)); }, false},
        {"another budget", [](Conversation& c) { c.settings.memoryBudgetBytes = 1; }, false},
        {"another density and token limit",
         [](Conversation& c) {
             c.settings.telemetryDensity = TelemetryDensity::strip;
             c.settings.maximumNewTokens = 9;
             c.settings.reasoningEffort = "low";
         },
         false},
        {"another model", [](Conversation& c) { c.settings.model = ModelID{"qwen/4"}; }, true},
        {"an earlier message's text edited", [](Conversation& c) { c.messages[0].text = "edited"; }, true},
        {"an earlier message's role", [](Conversation& c) { c.messages[0].role = Message::Role::assistant; }, true},
        {"an earlier message replaced by a new id", [](Conversation& c) { c.messages[1].id = sampleUuid(99); }, true},
        {"an earlier message's telemetry, failure, error, ids and time",
         [](Conversation& c) {
             // These fields can change on a message already present without its id, role or text
             // changing, so they must not cost the session.
             c.messages[1].telemetry = MessageTelemetry{};
             c.messages[1].failure = MessageFailure::stopped;
             c.messages[1].namedError = "x";
             c.messages[1].tokenIDs = {1};
             c.messages[1].createdAt = sampleTime(99);
         },
         false},
    };
    // The edits index into this base: messages[0] is the prompt with id 2 and messages[1] the
    // reply with id 3.
    Conversation before = sampleConversation(1);
    before.append(samplePrompt(2, "p", 1));
    before.append(sampleReply(3, "r", 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation after = before;
        c.edit(after);
        // The edited value is asked about the earlier one. Swapped round, an append would look
        // like a shrink.
        EXPECT_EQ(after.invalidatesSession(before), c.invalidates);
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The strip holds just the segments that have a value: a missing rate or bytes-per-token figure
// leaves its segment out instead of showing a blank.
struct TelemetryTextCase {
    const char* name;
    MessageTelemetry telemetry;
    std::vector<std::string> strip;
    std::string summary;
};

MessageTelemetry telemetryTextSample(double wall, std::optional<double> rate, std::optional<std::uint64_t> perToken,
                                     std::uint64_t peak, std::uint64_t budget, bool respected) {
    MessageTelemetry t;
    t.wallSeconds = wall;
    t.tokensPerSecond = rate;
    t.bytesPerToken = perToken;
    t.peakFootprintBytes = peak;
    t.declaredBudgetBytes = budget;
    t.budgetRespected = respected;
    return t;
}

TEST(MessageTelemetryTexts, StripAndSummaryHaveGoldenTexts) {
    // Times drop the fraction, and hours appear when needed: 83.4 s is 1:23 and 3725 s is 1:02:05.
    // Sizes use decimal units, so 1'234'567'890 bytes read 1.23 GB. A rate of 0.5 also shows 1 /
    // 0.5 = 2.0 s per token, while 0.05 shows only the wait, 1 / 0.05 = 20 s. A per-token size
    // under one megabyte reads "<1 MB", but a peak of zero reads "0 MB".
    const TelemetryTextCase cases[] = {
        {"every segment",
         telemetryTextSample(83.4, 0.5, 1'234'567'890, 1'900'000'000, 2'000'000'000, true),
         {"1:23", "0.5 tok/s (2.0 s/tok)", "1.23 GB/token", "peak 1.90 GB of 2.00 GB"},
         "took 1:23, peak footprint 1.90 GB against a stated 2.00 GB, budget respected"},
        {"no rate, no bytes per token, over budget",
         telemetryTextSample(3725, std::nullopt, std::nullopt, 2'500'000'000, 2'000'000'000, false),
         {"1:02:05", "peak 2.50 GB of 2.00 GB"},
         "took 1:02:05, peak footprint 2.50 GB against a stated 2.00 GB, budget exceeded"},
        {"a slow run shows its wait per token",
         telemetryTextSample(0.4, 0.05, 900'000, 0, 512'000'000, true),
         {"0:00", "0:20 / token", "<1 MB/token", "peak 0 MB of 512 MB"},
         "took 0:00, peak footprint 0 MB against a stated 512 MB, budget respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.telemetry.stripSegments(), c.strip);
        EXPECT_EQ(c.telemetry.summarySentence(), c.summary);
    }
}

}  // namespace
}  // namespace corvane
