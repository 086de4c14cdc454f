// A conversation's prompt turns through a recording tokenizer, and the conversation-length refusal.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "run-control/controller/PromptTurns.hpp"

namespace corvane {
namespace {

// Encodes each turn as its text's length and remembers what it was asked.
class RecordingPromptTokenizer : public PromptTokenizing {
public:
    // Mutable because encode is const in the interface. Turns are recorded before the failure
    // check, so a refused call is remembered too.
    mutable std::vector<std::vector<PromptTurn>> asked;
    bool fails = false;

    std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const override {
        asked.push_back(turns);
        if (fails) throw std::runtime_error("the vocabulary cannot encode this text");
        std::vector<std::int64_t> ids;
        // Gives one id per turn, so "three" becomes 5 and an empty text becomes 0. The id count
        // therefore equals the turn count.
        for (const auto& turn : turns) ids.push_back(static_cast<std::int64_t>(turn.text.size()));
        return ids;
    }
    std::string decode(const std::vector<std::int64_t>&) const override { return {}; }
    std::string provenance() const override { return "artifact x, tiktoken.model sha256 0f"; }
    bool appliesChatTemplate() const override { return true; }
};

// The random id is what lets a test name one message as the last to include.
Message promptMessage(Message::Role role, std::string text) {
    Message message;
    message.id = Uuid::random();
    message.role = role;
    message.text = std::move(text);
    return message;
}

Conversation promptConversation() {
    Conversation conversation;
    conversation.messages = {promptMessage(Message::Role::user, "one"), promptMessage(Message::Role::assistant, ""),
                             promptMessage(Message::Role::user, "three"),
                             promptMessage(Message::Role::assistant, "four")};
    // The stopped reply has no text, yet the tests expect it as a turn of its own; dropping it
    // would shift the turns that follow.
    conversation.messages[1].failure = MessageFailure::stopped;
    return conversation;
}

TEST(PromptTurns, TurnsUpToAMessageOrTheWholeConversation) {
    const Conversation conversation = promptConversation();
    const std::vector<PromptTurn> all{{Message::Role::user, "one"},
                                      {Message::Role::assistant, ""},
                                      {Message::Role::user, "three"},
                                      {Message::Role::assistant, "four"}};
    struct Case {
        const char* name;
        std::optional<Uuid> upTo;
        std::vector<PromptTurn> turns;
    };
    // The limit is inclusive: naming the second message gives two turns. An id that no message
    // carries is not an error and gives the whole conversation, the same as no limit.
    for (const Case& c : {
             Case{"whole", std::nullopt, all},
             Case{"up to the second", conversation.messages[1].id, {all[0], all[1]}},
             Case{"an id no message has", Uuid::random(), all},
         }) {
        RecordingPromptTokenizer tokenizer;
        const ConversationPrompt prompt = makePrompt(conversation, c.upTo, tokenizer);
        EXPECT_EQ(prompt.turns, c.turns) << c.name;
        // Asserted, not merely expected, because the next line indexes the first recorded call. It
        // also requires that the prompt is encoded exactly once.
        ASSERT_EQ(tokenizer.asked.size(), 1u) << c.name;
        EXPECT_EQ(tokenizer.asked[0], c.turns) << c.name;
        EXPECT_EQ(prompt.tokenIDs.size(), c.turns.size()) << c.name;
        EXPECT_EQ(prompt.provenance, "artifact x, tiktoken.model sha256 0f") << c.name;
        EXPECT_TRUE(prompt.appliesChatTemplate) << c.name;
    }
}

// There is no shortcut for zero turns: the tokenizer is still asked once, with an empty list, so a
// template may add its own tokens.
TEST(PromptTurns, AnEmptyConversationIsStillEncoded) {
    RecordingPromptTokenizer tokenizer;
    const ConversationPrompt prompt = makePrompt(Conversation{}, std::nullopt, tokenizer);
    EXPECT_TRUE(prompt.turns.empty());
    ASSERT_EQ(tokenizer.asked.size(), 1u);
    EXPECT_TRUE(tokenizer.asked[0].empty());
}

// The error must arrive with its type intact and not be turned into an empty or partial prompt.
TEST(PromptTurns, AnEncodingFailureReachesTheCaller) {
    RecordingPromptTokenizer tokenizer;
    tokenizer.fails = true;
    EXPECT_THROW(makePrompt(promptConversation(), std::nullopt, tokenizer), std::runtime_error);
}

// Numbers of four digits appear without a thousands separator, and what() carries the same text as
// message().
TEST(ConversationLengthRefusalText, PlainNumbersAndEquality) {
    const ConversationLengthRefusal refusal("Model A", 9000, 8192);
    EXPECT_EQ(refusal.message(),
              "With this message the chat would be 9000 tokens, and Model A reads at most 8192 in one conversation. "
              "Start a new chat to keep going.");
    EXPECT_STREQ(refusal.what(), refusal.message().c_str());
    EXPECT_EQ(refusal, ConversationLengthRefusal("Model A", 9000, 8192));
    // Differs only in the limit, 8191 against 8192, so equality must compare more than the model
    // name and the token count.
    EXPECT_FALSE(refusal == ConversationLengthRefusal("Model A", 9000, 8191));
}

}  // namespace
}  // namespace corvane
