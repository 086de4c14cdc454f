/*
 * Checks how the app model plans memory for a chat, how long a reply it allows, and whether a new
 * chat can be started. The plan tests give a chat to budgetPlan and read the strategy, read-ahead
 * depth and working-set reserve from the result. AppStateHarness serves where the catalog alone
 * matters, and its snapshot has to be set before make() builds the model. ChatTurnHarness serves
 * where a runnable copy and a scripted runner are needed.
 */
#include <gtest/gtest.h>

#include "app/testing/ChatTurnHarness.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;
using testing::ChatTurnHarness;

// Not added to any model: budgetPlan takes the conversation by value or reference and needs no
// stored chat. Budget and reply length are fixed, so the rows differ in model and read-ahead depth
// alone.
Conversation chatPlansChat(const ModelID& model, std::optional<std::int64_t> readAhead) {
    Conversation chat;
    chat.id = Uuid::random();
    chat.settings.model = model;
    chat.settings.memoryBudgetBytes = 1ull << 40;
    chat.settings.maximumNewTokens = 8;
    chat.settings.deterministicReadAheadLayers = readAhead;
    return chat;
}

struct ChatPlansStrategyCase {
    const char* name;
    ModelID model;
    std::optional<std::int64_t> readAhead;
    BudgetPlan::Strategy strategy;
    std::int64_t depth;
    // The depth named by the plan's refusal, or nullopt when the plan must carry no refusal.
    std::optional<std::int64_t> refusedDepth;
};

class ChatPlansStrategies : public ::testing::TestWithParam<ChatPlansStrategyCase> {};

TEST_P(ChatPlansStrategies, FollowTheModelAndDepth) {
    const auto& c = GetParam();
    AppStateHarness harness;
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3, ModelID::deepseekV41Flash});
    auto model = harness.make();
    const auto plan = model->budgetPlan(chatPlansChat(c.model, c.readAhead));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->strategy, c.strategy);
    EXPECT_EQ(plan->readAheadDepth, c.depth);
    // Turns the optional refusal into an optional depth, so one comparison covers both whether
    // there is a refusal and which depth it names.
    EXPECT_EQ(plan->readAheadRefusal ? std::optional<std::int64_t>(plan->readAheadRefusal->requestedDepth)
                                     : std::nullopt,
              c.refusedDepth);
    // A refused depth still yields a plan, one that reports the requested depth but has no pin
    // plan; callers cannot take the presence of a plan as acceptance.
    if (c.refusedDepth) EXPECT_FALSE(plan->pinPlan);
    EXPECT_EQ(plan->deviceCeilingBytes, model->device().processMemoryBudgetBytes);
}

// The same kind of depth is judged by strategy: residency refuses 2, while bounded layer streaming
// accepts 3. An absent depth means 1, and a stated 0 stays 0, so the two must not be folded
// together.
INSTANTIATE_TEST_SUITE_P(
    All, ChatPlansStrategies,
    ::testing::Values(
        ChatPlansStrategyCase{"residencyDepthTwoRefused", ModelID::kimiK3, 2, BudgetPlan::Strategy::residency, 2, 2},
        ChatPlansStrategyCase{"residencyAbsentDepthIsOne", ModelID::kimiK3, std::nullopt,
                              BudgetPlan::Strategy::residency, 1, std::nullopt},
        ChatPlansStrategyCase{"residencyDepthZeroAccepted", ModelID::kimiK3, 0, BudgetPlan::Strategy::residency, 0,
                              std::nullopt},
        ChatPlansStrategyCase{"v41BoundedAtDepthThree", ModelID::deepseekV41Flash, 3,
                              BudgetPlan::Strategy::boundedLayerStreaming, 3, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The harness's default snapshot has no entry for the model, and the answer is an empty optional
// rather than a plan with made-up sizes.
TEST(ChatPlans, NoEntryNoPlan) {
    AppStateHarness harness;
    auto model = harness.make();
    EXPECT_FALSE(model->budgetPlan(chatPlansChat(ModelID::kimiK3, std::nullopt)));
}

// The reserve is looked up by chat id in the model's own state, so the unchanged copy of the chat
// gets a different plan once the map is set. A reserve passed as an argument wins over the map:
// 777 is used although 12345 is still stored.
TEST(ChatPlans, APreparedReserveReplacesTheCatalogOne) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    const Conversation chat = *h.model->conversation(id);
    const auto before = h.model->budgetPlan(chat);
    ASSERT_TRUE(before);
    h.model->preparedWorkingSetReserves.set({{id, 12345}});
    const auto after = h.model->budgetPlan(chat);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->profile.workingSetReserveBytes, 12345u);
    EXPECT_EQ(h.model->budgetPlan(chat, std::nullopt, 777u)->profile.workingSetReserveBytes, 777u);
}

// The ceiling never leaves the caller without an answer here: a prepared function that throws
// gives 1 instead of passing the exception on, and one that returns 0 is raised to 1.
TEST(ChatPlans, ReplyCeilingFromTheRunnerOrThePreparedFunction) {
    ChatTurnHarness h;
    const Uuid id = h.addChat();
    const Conversation chat = *h.model->conversation(id);
    // The scripted runtime's runner states at most one new token.
    EXPECT_EQ(h.model->responseTokenCeiling(chat), 1);
    h.model->preparedResponseCeilings.set(
        {{ModelID::kimiK3, [](std::uint64_t, std::int64_t) -> std::int64_t { throw std::runtime_error("no"); }}});
    EXPECT_EQ(h.model->responseTokenCeiling(chat), 1);
    h.model->preparedResponseCeilings.set({{ModelID::kimiK3, [](std::uint64_t, std::int64_t) { return 0; }}});
    EXPECT_EQ(h.model->responseTokenCeiling(chat), 1);
}

struct ChatPlansReadinessCase {
    const char* name;
    std::function<void(AppModel&)> set;
    NewChatReadiness::Kind expected;
};

class ChatPlansReadiness : public ::testing::TestWithParam<ChatPlansReadinessCase> {};

TEST_P(ChatPlansReadiness, WithAnEmptyCatalog) {
    AppStateHarness harness;
    auto model = harness.make();
    // Set before the row's own change, so the rows start from a finished load and differ in just
    // that change.
    model->hasCompletedPublishedModelLoad.set(true);
    GetParam().set(*model);
    EXPECT_EQ(model->defaultModelForNewChat().kind, GetParam().expected);
}

// With no entries, a stored catalog error gives catalogUnavailable and a refresh under way gives
// loading; with neither, the user is told that a model is needed.
INSTANTIATE_TEST_SUITE_P(
    All, ChatPlansReadiness,
    ::testing::Values(ChatPlansReadinessCase{"nothingLoading", [](AppModel&) {}, NewChatReadiness::Kind::needsModel},
                      ChatPlansReadinessCase{"loadFailed",
                                             [](AppModel& m) {
                                                 m.catalogError.set(
                                                     CatalogError(CatalogError::MalformedResponse{"bad"}));
                                             },
                                             NewChatReadiness::Kind::catalogUnavailable},
                      ChatPlansReadinessCase{"refreshing", [](AppModel& m) { m.isRefreshing.set(true); },
                                             NewChatReadiness::Kind::loading}),
    [](const auto& info) { return std::string(info.param.name); });

// A catalog entry alone is not enough to chat. Without a copy of the model startNewChat returns no
// id, and it must not leave an empty chat behind either.
TEST(ChatPlans, ReadinessWithEntriesButNoCopy) {
    AppStateHarness harness;
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    auto model = harness.make();
    EXPECT_EQ(model->defaultModelForNewChat().kind, NewChatReadiness::Kind::needsStorageLocation);
    EXPECT_FALSE(model->startNewChat(ModelID::kimiK3));
    EXPECT_TRUE(model->conversations.get().empty());
}

// Compares the whole readiness value, so the model named in it has to be right as well as its
// kind.
TEST(ChatPlans, ReadinessWithARunnableCopy) {
    ChatTurnHarness h;
    EXPECT_EQ(h.model->defaultModelForNewChat(), NewChatReadiness::ready(ModelID::kimiK3));
}

}  // namespace
}  // namespace corvane
