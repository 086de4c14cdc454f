/*
 * Pins down two list rules: when an untouched chat may be reused instead of making another, and
 * how chats are ordered. The reuse rule is table driven, with each row changing one thing about a
 * fresh sample chat, its drafts or the running id before isReusableNewChat is asked. The sort rule
 * has a single test with tied keys.
 */
#include <gtest/gtest.h>

#include "app/orchestration/ConversationListRules.hpp"
#include "conversations/testing/ConversationSamples.hpp"

namespace corvane {
namespace {

using namespace conversation_samples;

struct ConversationListReuseCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and must make their
    // changes through these three references.
    void (*edit)(Conversation&, std::map<Uuid, std::string>&, std::optional<Uuid>&);
    bool reusable;
};

class ConversationListReuse : public ::testing::TestWithParam<ConversationListReuseCase> {};

TEST_P(ConversationListReuse, DecidesWhetherAnUntouchedChatIsReused) {
    // Chat, drafts and running id are rebuilt for every row, so no edit leaks into another case.
    Conversation chat = sampleConversation(1);
    std::map<Uuid, std::string> drafts;
    std::optional<Uuid> running;
    GetParam().edit(chat, drafts, running);
    EXPECT_EQ(isReusableNewChat(chat, drafts, running), GetParam().reusable);
}

INSTANTIATE_TEST_SUITE_P(
    All, ConversationListReuse,
    ::testing::Values(
        ConversationListReuseCase{"untouched", [](Conversation&, std::map<Uuid, std::string>&, std::optional<Uuid>&) {},
                                  true},
        ConversationListReuseCase{"draftOfSpacesAndNewlines",
                                  [](Conversation& c, std::map<Uuid, std::string>& d, std::optional<Uuid>&) {
                                      // A draft of nothing but whitespace counts as empty, so the
                                      // chat stays reusable.
                                      d[c.id] = "  \n\t ";
                                  },
                                  true},
        ConversationListReuseCase{"draftWithText",
                                  [](Conversation& c, std::map<Uuid, std::string>& d, std::optional<Uuid>&) {
                                      d[c.id] = " hi ";
                                  },
                                  false},
        ConversationListReuseCase{"hasAMessage",
                                  [](Conversation& c, std::map<Uuid, std::string>&, std::optional<Uuid>&) {
                                      c.messages.push_back(samplePrompt(2, "x"));
                                  },
                                  false},
        ConversationListReuseCase{"customTitle",
                                  [](Conversation& c, std::map<Uuid, std::string>&, std::optional<Uuid>&) {
                                      // The flag alone blocks reuse, even though the title text is
                                      // left as it was.
                                      c.titleIsCustom = true;
                                  },
                                  false},
        ConversationListReuseCase{"otherTitle",
                                  [](Conversation& c, std::map<Uuid, std::string>&, std::optional<Uuid>&) {
                                      // Here the text changes and the flag is not touched, so a
                                      // differing title must be enough by itself.
                                      c.title = "Notes";
                                  },
                                  false},
        ConversationListReuseCase{"running",
                                  [](Conversation& c, std::map<Uuid, std::string>&, std::optional<Uuid>& r) { r = c.id; },
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConversationListRules, SortIsNewestFirstAndStable) {
    // Chats 1, 3 and 5 share the key 10, which is what makes the stability check possible.
    std::vector<Conversation> chats = {sampleConversation(1, 10), sampleConversation(2, 30), sampleConversation(3, 10),
                                       sampleConversation(4, 20), sampleConversation(5, 10)};
    sortNewestFirst(chats);
    std::vector<Uuid> order;
    for (const auto& c : chats) order.push_back(c.id);
    // Key 30 puts chat 2 first and key 20 puts chat 4 next; the three tied at 10 keep their input
    // order 1, 3, 5. An unstable sort could swap those and fail here.
    EXPECT_EQ(order, (std::vector<Uuid>{sampleUuid(2), sampleUuid(4), sampleUuid(1), sampleUuid(3), sampleUuid(5)}));
}

}  // namespace
}  // namespace corvane
