/*
 * Checks how a catalog entry and an optional budget plan become a token workload, and how past
 * replies and run records are searched by model. The plan builders start from one plan that passes
 * every overlap condition, and each case then changes what it tests. Expert cache fractions and
 * overlap decisions are tested separately first, then together through tokenWorkload. The reply
 * helper builds the telemetry from which measured speeds are taken.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/orchestration/Workloads.hpp"
#include "conversations/testing/ConversationSamples.hpp"

namespace corvane {
namespace {

using namespace conversation_samples;

constexpr std::uint64_t workloadsGB = 1'000'000'000;

// A residency plan of 5 GB under a 20 GB ceiling with a 1 GB minimum and a pin plan that refuses
// no read-ahead pair: the case in which dense reads overlap compute.
BudgetPlan workloadsResidencyPlan() {
    // The 5 GB budget lies between the 1 GB minimum and the 20 GB ceiling, so the overlap cases
    // can cross either limit by editing budgetBytes alone.
    MemoryProfile profile;
    profile.requiredMinimumBudgetBytes = workloadsGB;
    profile.provenance = MemoryProfile::Provenance::measured;
    BudgetPlan plan(ModelID{"tiny"}, "Tiny", profile, 5 * workloadsGB, 8, 20 * workloadsGB, std::nullopt, 1);
    plan.strategy = BudgetPlan::Strategy::residency;
    // The refusal has to be cleared and a pin plan has to be present, since either condition alone
    // turns the overlap off, as the readAheadRefused and noPinPlan cases show.
    plan.readAheadRefusal.reset();
    plan.pinPlan = PinPlan{};
    return plan;
}

PinDecision workloadsResident(std::uint64_t saved) {
    PinDecision decision;
    decision.bytesSavedPerToken = saved;
    return decision;
}

// A plan with a DeepSeek ladder reading `expertBytes` of experts a token and resident experts
// saving `saved` bytes each.
BudgetPlan workloadsDeepSeekPlan(std::uint64_t expertBytes, std::vector<std::uint64_t> saved) {
    // The pin plan set by workloadsResidencyPlan is dereferenced below, so this builder depends on
    // it being there.
    BudgetPlan plan = workloadsResidencyPlan();
    plan.profile.deepSeekLadder = DeepSeekV4MemoryDialInputs::ArtifactProfile{
        DeepSeekV4MemoryDial::Census({1, 1}, {1, 1}, 0, expertBytes), WorkingSetFloor(1, 0, 0, 0), 0};
    std::vector<PinDecision> residents;
    for (const std::uint64_t bytes : saved) residents.push_back(workloadsResident(bytes));
    // Assigned even when `saved` is empty, which gives a list that is present but has no entries.
    // workloadsWithoutResidents covers the other state, no list at all.
    plan.pinPlan->residentExperts = residents;
    return plan;
}

struct WorkloadsFractionCase {
    const char* name;
    BudgetPlan plan;
    double expected;
};

class WorkloadsFractions : public ::testing::TestWithParam<WorkloadsFractionCase> {};

TEST_P(WorkloadsFractions, ExpertCacheFraction) {
    EXPECT_DOUBLE_EQ(expertCacheFraction(GetParam().plan), GetParam().expected);
}

// Without a ladder the fraction is all or nothing here: 5 pinned bytes give 1 and 0 bytes give 0,
// with no share computed from the amount.
BudgetPlan workloadsQwen4Plan(std::uint64_t pinnedExpertBytes) {
    BudgetPlan plan = workloadsResidencyPlan();
    plan.qwen4Plan = Qwen4MemoryPlan{};
    plan.qwen4Plan->pinnedExpertBytes = pinnedExpertBytes;
    return plan;
}

BudgetPlan workloadsWithoutResidents() {
    BudgetPlan plan = workloadsDeepSeekPlan(1000, {});
    plan.pinPlan->residentExperts.reset();
    return plan;
}

// With a ladder the fraction is the bytes saved over the expert bytes read: (100 + 150) / 1000 =
// 0.25. Savings of 1400 against 1000 are capped at 1, and a ladder that reads 0 bytes gives 0
// instead of a division by zero. An empty list and an absent one both give 0. The case names
// become test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    All, WorkloadsFractions,
    ::testing::Values(WorkloadsFractionCase{"qwen4PinnedExperts", workloadsQwen4Plan(5), 1},
                      WorkloadsFractionCase{"qwen4NoPinnedExperts", workloadsQwen4Plan(0), 0},
                      WorkloadsFractionCase{"noLadder", workloadsResidencyPlan(), 0},
                      WorkloadsFractionCase{"ladderReadsNoExperts", workloadsDeepSeekPlan(0, {100}), 0},
                      WorkloadsFractionCase{"share", workloadsDeepSeekPlan(1000, {100, 150}), 0.25},
                      WorkloadsFractionCase{"savesMoreThanReadIsExactlyOne", workloadsDeepSeekPlan(1000, {700, 700}), 1},
                      WorkloadsFractionCase{"emptyResidentList", workloadsDeepSeekPlan(1000, {}), 0},
                      WorkloadsFractionCase{"noResidentList", workloadsWithoutResidents(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// `edit` is a plain function pointer, so the lambdas in the cases can't capture anything.
struct WorkloadsOverlapCase {
    const char* name;
    void (*edit)(BudgetPlan&);
    bool expected;
};

class WorkloadsOverlaps : public ::testing::TestWithParam<WorkloadsOverlapCase> {};

TEST_P(WorkloadsOverlaps, DeterministicOverlapsCompute) {
    BudgetPlan plan = workloadsResidencyPlan();
    GetParam().edit(plan);
    EXPECT_EQ(deterministicOverlapsCompute(plan), GetParam().expected);
}

// The first case leaves the plan as it is and proves that it overlaps; without it, the false
// results would not show that the single edit caused them. The budget edits step just outside the
// range: 21 GB against a ceiling of 20 GB, and one byte less than the 1 GB minimum.
INSTANTIATE_TEST_SUITE_P(
    All, WorkloadsOverlaps,
    ::testing::Values(
        WorkloadsOverlapCase{"fittingResidencyPlan", [](BudgetPlan&) {}, true},
        WorkloadsOverlapCase{"boundedStreaming", [](BudgetPlan& p) { p.strategy = BudgetPlan::Strategy::boundedLayerStreaming; }, false},
        WorkloadsOverlapCase{"aboveCeiling", [](BudgetPlan& p) { p.budgetBytes = 21 * workloadsGB; }, false},
        WorkloadsOverlapCase{"belowMinimum", [](BudgetPlan& p) { p.budgetBytes = workloadsGB - 1; }, false},
        WorkloadsOverlapCase{"readAheadRefused", [](BudgetPlan& p) { p.readAheadRefusal = ReadAheadRefusal{2}; }, false},
        WorkloadsOverlapCase{"readAheadDepthZero", [](BudgetPlan& p) { p.readAheadDepth = 0; }, false},
        WorkloadsOverlapCase{"noPinPlan", [](BudgetPlan& p) { p.pinPlan.reset(); }, false},
        WorkloadsOverlapCase{"refusedPair", [](BudgetPlan& p) { p.pinPlan->projectedRefusedPairCount = 1; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Workloads, WorkloadTakesTheEntryTermsAndThePlanFigures) {
    CatalogEntry entry;
    entry.terms = WorkloadTerms{100, 200, 0.5, true};
    // Without a plan the entry's terms still pass through, while the fraction falls back to 0 and
    // the overlap to false.
    const TokenWorkload withoutPlan = tokenWorkload(entry, std::nullopt);
    EXPECT_EQ(withoutPlan.deterministicBytesPerToken, 100u);
    EXPECT_EQ(withoutPlan.expertBytesPerToken, 200u);
    EXPECT_EQ(withoutPlan.computeSecondsPerToken, 0.5);
    EXPECT_EQ(withoutPlan.expertCacheFraction, 0);
    EXPECT_FALSE(withoutPlan.deterministicOverlapsCompute);
    // The fraction is 500 / 1000 = 0.5, taken from the plan's own expert bytes and not from the
    // 200 in the entry's terms.
    const TokenWorkload withPlan = tokenWorkload(entry, workloadsDeepSeekPlan(1000, {500}));
    EXPECT_DOUBLE_EQ(withPlan.expertCacheFraction, 0.5);
    EXPECT_TRUE(withPlan.deterministicOverlapsCompute);
}

// `at` orders the replies by time. A null `model` leaves the telemetry without one, which makes
// the search fall back to the conversation's model.
Message workloadsReply(std::uint8_t id, std::int64_t at, std::optional<ModelID> model, std::optional<double> rate,
                       bool respected = true) {
    Message reply = sampleReply(id, "r", at);
    reply.telemetry = MessageTelemetry{};
    reply.telemetry->model = std::move(model);
    reply.telemetry->tokensPerSecond = rate;
    reply.telemetry->budgetRespected = respected;
    return reply;
}

TEST(Workloads, MeasuredSpeedIsTheLatestRespectedFiniteRate) {
    const ModelID model{"deepseek/v4"};
    Conversation first = sampleConversation(1);
    // The later replies are ruled out one by one: over budget at 50, an infinite rate at 60, a
    // zero rate at 70 and another model at 80. The only candidate left in this conversation is the
    // one at 10.
    first.messages = {samplePrompt(2, "p", 0), workloadsReply(3, 10, model, 4.0),
                      workloadsReply(4, 50, model, 8.0, false),  // over its budget
                      workloadsReply(5, 60, model, std::numeric_limits<double>::infinity()),
                      workloadsReply(6, 70, model, 0.0), workloadsReply(7, 80, ModelID::kimiK3, 100.0)};
    Conversation second = sampleConversation(8);
    // No model in the telemetry: the chat's model counts.
    second.messages = {workloadsReply(9, 20, std::nullopt, 2.0)};
    // The reply at 20 in the second conversation is later than the one at 10, so its 2 tokens per
    // second win and give 1 / 2 = 0.5 seconds per token. A model with no replies gives an empty
    // result, not zero.
    EXPECT_EQ(measuredSecondsPerToken({first, second}, model), 0.5);
    EXPECT_EQ(measuredSecondsPerToken({first, second}, ModelID::kimiK3), 0.01);
    EXPECT_FALSE(measuredSecondsPerToken({first, second}, ModelID::deepseekV41Flash));
}

TEST(Workloads, EqualTimesKeepTheFirstMet) {
    const ModelID model{"deepseek/v4"};
    Conversation first = sampleConversation(1);
    first.messages = {workloadsReply(2, 30, model, 4.0), workloadsReply(3, 30, model, 5.0)};
    Conversation second = sampleConversation(4);
    second.messages = {workloadsReply(5, 30, model, 10.0)};
    // All three replies carry time 30, so the first one met, at 4 tokens per second, gives 1 / 4 =
    // 0.25. Only a strictly later reply may replace the current one.
    EXPECT_EQ(measuredSecondsPerToken({first, second}, model), 0.25);
}

TEST(Workloads, RunRecordsOfAModelKeepHistoryOrder) {
    RunRecord a, b, c;
    a.model = ModelID::kimiK3;
    b.model = ModelID::deepseekV4Flash;
    c.model = ModelID::kimiK3;
    const auto records = runRecordsOfModel({a, b, c}, ModelID::kimiK3);
    // A fatal assertion, because the lines below index two records and would read past the end of
    // a shorter result.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, a.id);
    EXPECT_EQ(records[1].id, c.id);
}

}  // namespace
}  // namespace corvane
