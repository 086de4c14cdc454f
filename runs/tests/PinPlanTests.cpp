/*
 * Checks the rules a memory plan must satisfy, its JSON form and the values derived from it. The
 * validation tests take soundPlan(), which passes, change it with a small function, and expect the
 * exact sentence of the first rule that fails. A change that would upset several totals therefore
 * has to repair the others, which is what addExpertTier() and the paired edits in the table do.
 * The JSON tests write plans and units and read them back, and the last tests cover ranges, index
 * sets and balances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "platform/json/JSONText.hpp"
#include "runs/common/TaggedJSON.hpp"
#include "runs/memory/PinPlan.hpp"
#include "runs/tests/MemoryDialFixtures.hpp"

namespace corvane {
namespace {

using testing_fixtures::soundPlan;
// Added to any non-zero byte count this wraps around, so the sum rules must detect overflow and
// not compare a wrapped total.
constexpr auto pinPlanMaxU = std::numeric_limits<std::uint64_t>::max();

// Guards the fixture. The table below indexes the first pinned layer and the first refused pair
// and uses optional fields, so its rows mean something only while soundPlan() has them.
TEST(SoundPlan, IsTheShapeTheValidationTableNeeds) {
    const auto plan = soundPlan();
    ASSERT_EQ(plan.pinnedLayers.size(), 1u);
    EXPECT_EQ(plan.projectedStagedLayerCount, 1);
    EXPECT_EQ(plan.projectedInlineLayerCount, 1);
    ASSERT_EQ(plan.refusedPairs.size(), 1u);
    EXPECT_TRUE(plan.projectedTokenSeconds.has_value());
    EXPECT_TRUE(plan.nextPinBudgetBytes.has_value());
    EXPECT_EQ(validatePinPlan(plan), std::nullopt);
}

// One way to break a plan. GoogleTest makes name part of the test's name, so it must be unique and
// use only letters, digits and underscores; change receives a plan that is sound until then.
struct PlanRule {
    std::string name;
    std::function<void(PinPlan&)> change;
    std::string reason;
};
// GoogleTest prints a failing parameter with this operator; without it the struct would be shown
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const PlanRule& c) { return out << c.name; }

class ValidatePinPlan : public ::testing::TestWithParam<PlanRule> {};

TEST_P(ValidatePinPlan, NamesTheFirstBrokenRule) {
    auto plan = soundPlan();
    GetParam().change(plan);
    EXPECT_EQ(validatePinPlan(plan), std::optional<std::string>(GetParam().reason));
}

PinDecision layerDecision(std::int64_t index, std::int64_t rank, std::uint64_t bytes) {
    return {PinUnit::deterministicLayer(index), rank, bytes, bytes, 1.0, 0};
}

// Pins a further decision into the plan's expert tier and keeps every balance.
void addExpertTier(PinPlan& plan, PinDecision decision, bool asHotSet) {
    // For a decision of 2 resident bytes that saves 1 byte per token, the budget, the expert
    // bytes, the reserve and the peak each rise by 2. Raising the budget together with what it
    // pays for keeps the residency sum equal.
    plan.budgetBytes += decision.residentBytes;
    plan.expertHotSetBytes += decision.residentBytes;
    plan.readAheadReserveBytes += decision.residentBytes;
    plan.projectedPeakBytes += decision.residentBytes;
    plan.pinnedBytesPerToken += decision.bytesSavedPerToken;
    plan.projectedBytesPerTokenSaved += decision.bytesSavedPerToken;
    // What is now served from memory is no longer read, so the saved bytes move out of the inline
    // and read counts and the per-token total stays as it was. The inline count must be at least
    // as large as the bytes moved.
    plan.inlineBytesPerToken -= decision.bytesSavedPerToken;
    plan.projectedBytesPerTokenRead -= decision.bytesSavedPerToken;
    // A refused pair records the budget and reserve it was judged against, and validation compares
    // them with the plan. The next pin's budget moves up as well, because it has to stay above the
    // current budget.
    for (auto& pair : plan.refusedPairs) {
        pair.budgetBytes = plan.budgetBytes;
        pair.reserveBytes = plan.readAheadReserveBytes;
    }
    *plan.nextPinBudgetBytes += decision.residentBytes;
    // A hot set replaces any earlier one, while whole projections are collected in a list that is
    // created on first use; a second call then appends.
    if (asHotSet) {
        plan.expertHotSet = decision;
    } else {
        if (!plan.residentExperts) plan.residentExperts.emplace();
        plan.residentExperts->push_back(decision);
    }
}

// Rows that add a decision give it zero bytes or go through addExpertTier(), and use a free rank
// unless the rank is the point. The repeated layer, for instance, has rank 7 and 0 bytes, so only
// its index clashes. The plan has three layers, so index 3 is already outside the table. In the
// one-token row no later token can reuse the pinned layers, so a plan that still claims such reuse
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidatePinPlan,
    ::testing::Values(
        PlanRule{"digestWithCapital", [](PinPlan& p) { (*p.layerTableSHA256)[10] = 'A'; },
                 "the plan has no valid deterministic layer-census SHA-256"},
        PlanRule{"digestAbsent", [](PinPlan& p) { p.layerTableSHA256.reset(); },
                 "the plan has no valid deterministic layer-census SHA-256"},
        PlanRule{"layerCountZero", [](PinPlan& p) { p.layerCount = 0; },
                 "the plan has no positive deterministic layer count"},
        PlanRule{"readAheadDepthTwo", [](PinPlan& p) { p.readAheadDepth = 2; },
                 "the plan does not name a supported read-ahead depth"},
        PlanRule{"readAheadDepthAbsent", [](PinPlan& p) { p.readAheadDepth.reset(); },
                 "the plan does not name a supported read-ahead depth"},
        PlanRule{"tokenLimitAbsent", [](PinPlan& p) { p.requestedMaximumNewTokens.reset(); },
                 "the plan has no positive response-token limit"},
        PlanRule{"fillAbsent", [](PinPlan& p) { p.projectedPinnedLayerBytesServedAtTokenLimit.reset(); },
                 "the plan does not account for first-pass pin fill and later-token reuse"},
        PlanRule{"floorOverflows", [](PinPlan& p) { p.floor.widestResidentLayerBytes = pinPlanMaxU; },
                 "the plan's working-set floor exceeds UInt64.max"},
        PlanRule{"residencyShort", [](PinPlan& p) { p.unusedBudgetBytes += 1; },
                 "the plan's residency buckets do not sum to its budget"},
        PlanRule{"residencyOverflows", [](PinPlan& p) { p.unusedBudgetBytes = pinPlanMaxU; },
                 "the plan's residency buckets do not sum to its budget"},
        PlanRule{"perTokenUnbalanced", [](PinPlan& p) { p.inlineBytesPerToken += 1; },
                 "the plan's per-token byte buckets do not balance"},
        PlanRule{"pinnedNotSaved",
                 [](PinPlan& p) {
                     // One byte moves from inline to pinned, so the sum of the buckets still adds
                     // up; what breaks is the match between pinned bytes and the projected saving.
                     p.pinnedBytesPerToken += 1;
                     p.inlineBytesPerToken -= 1;
                 },
                 "the plan's per-token byte buckets do not balance"},
        PlanRule{"negativeStagedCount", [](PinPlan& p) { p.projectedStagedLayerCount = -1; },
                 "the plan contains a negative layer count"},
        PlanRule{"refusedCountDisagrees", [](PinPlan& p) { p.projectedRefusedPairCount = 0; },
                 "the plan's refused read-ahead count disagrees with its decisions"},
        PlanRule{"pinnedUnitNotALayer", [](PinPlan& p) { p.pinnedLayers[0].unit = PinUnit::globalsBundle(); },
                 "the pinned-layer tier contains an invalid layer unit"},
        PlanRule{"pinnedLayerOutOfTable", [](PinPlan& p) { p.pinnedLayers[0].unit = PinUnit::deterministicLayer(3); },
                 "the pinned-layer tier contains an invalid layer unit"},
        PlanRule{"layerPinnedTwice", [](PinPlan& p) { p.pinnedLayers.push_back(layerDecision(0, 7, 0)); },
                 "the memory plan pins layer 0 more than once"},
        PlanRule{"duplicateRankAcrossTiers",
                 [](PinPlan& p) {
                     // Ranks are unique across the tiers, not just within one. The zero sizes keep
                     // the byte totals right, leaving the reused rank as the only clash.
                     p.pinnedGlobals = PinDecision{PinUnit::globalsBundle(), p.pinnedLayers[0].rank, 0, 0, 0, 0};
                 },
                 "the memory plan contains an invalid or duplicate pin rank"},
        PlanRule{"negativeRank", [](PinPlan& p) { p.pinnedLayers[0].rank = -1; },
                 "the memory plan contains an invalid or duplicate pin rank"},
        PlanRule{"remainingAboveBudget", [](PinPlan& p) { p.pinnedLayers[0].budgetRemainingAfterBytes = 35; },
                 "a pin decision claims more remaining bytes than the plan budget"},
        PlanRule{"globalsTierHoldsALayer",
                 [](PinPlan& p) { p.pinnedGlobals = PinDecision{PinUnit::deterministicLayer(1), 9, 0, 0, 0, 0}; },
                 "the globals tier contains a non-globals unit"},
        PlanRule{"hotSetAndResidentExperts",
                 [](PinPlan& p) {
                     addExpertTier(p, {PinUnit::expertHotSet(1), 8, 2, 1, 0.5, 0}, true);
                     // The second expert decision has no bytes and a free rank, so holding both
                     // kinds at once is all that is wrong.
                     p.residentExperts = std::vector<PinDecision>{{PinUnit::routedExperts(0, 0), 9, 0, 0, 0, 0}};
                 },
                 "the plan holds both a measured hot set and whole expert projections"},
        PlanRule{"hotSetOfNoExperts",
                 [](PinPlan& p) {
                     addExpertTier(p, {PinUnit::expertHotSet(0), 8, 2, 1, 0.5, 0}, true);
                 },
                 "the expert tier contains an invalid expert-hot-set unit"},
        PlanRule{"hotSetBytesDisagree",
                 [](PinPlan& p) {
                     addExpertTier(p, {PinUnit::expertHotSet(1), 8, 2, 1, 0.5, 0}, true);
                     // The plan was credited with 2 expert bytes, and the decision now claims 3.
                     p.expertHotSet->residentBytes = 3;
                 },
                 "the expert hot-set decision disagrees with its resident byte total"},
        PlanRule{"expertBytesWithoutDecision",
                 [](PinPlan& p) {
                     // This decision saves nothing per token, so removing it leaves the per-token
                     // totals intact and only its 1 reserved byte is left without an owner. The
                     // empty list put in its place does not count as an expert decision.
                     addExpertTier(p, {PinUnit::expertHotSet(1), 8, 1, 0, 0, 0}, true);
                     p.expertHotSet.reset();
                     p.residentExperts = std::vector<PinDecision>{};
                 },
                 "the plan reserves expert hot-set bytes without an expert decision"},
        PlanRule{"residentExpertOutOfTable",
                 [](PinPlan& p) {
                     addExpertTier(p, {PinUnit::routedExperts(3, 0), 8, 2, 1, 0.5, 0}, false);
                 },
                 "the resident expert tier contains an invalid routed-expert unit"},
        PlanRule{"residentExpertsTwice",
                 [](PinPlan& p) {
                     // Ranks 8 and 9 differ because with one rank for both, the duplicate-rank
                     // rule could answer first.
                     addExpertTier(p, {PinUnit::routedExperts(1, 2), 8, 2, 1, 0.5, 0}, false);
                     addExpertTier(p, {PinUnit::routedExperts(1, 2), 9, 2, 1, 0.5, 0}, false);
                 },
                 "the memory plan holds layer 1's routed experts more than once"},
        PlanRule{"residentExpertBytesDisagree",
                 [](PinPlan& p) {
                     addExpertTier(p, {PinUnit::routedExperts(1, 2), 8, 2, 1, 0.5, 0}, false);
                     (*p.residentExperts)[0].residentBytes = 1;
                 },
                 "the resident expert decisions disagree with their resident byte total"},
        PlanRule{"streamedCountOverflows",
                 [](PinPlan& p) {
                     // The largest signed 64-bit number plus 1 cannot be represented, so the
                     // addition itself has to be checked.
                     p.projectedInlineLayerCount = std::numeric_limits<std::int64_t>::max();
                     p.projectedStagedLayerCount = 1;
                 },
                 "the plan's streamed layer count exceeds Int.max"},
        PlanRule{"layersDoNotCoverTable", [](PinPlan& p) { p.layerCount = 4; },
                 "the plan's pinned, staged, and inline layers do not cover its layer table"},
        PlanRule{"pinnedBytesDisagree", [](PinPlan& p) { p.pinnedLayers[0].residentBytes += 1; },
                 "the pin decisions disagree with the plan's resident byte total"},
        PlanRule{"fillDisagrees", [](PinPlan& p) { *p.projectedFirstPassPinnedLayerFillBytes += 1; },
                 "the first-pass pin fill does not equal the pinned-layer residency"},
        PlanRule{"reuseBoundDisagrees", [](PinPlan& p) { *p.projectedPinnedLayerBytesServedAtTokenLimit += 1; },
                 "the pinned-layer reuse bound disagrees with the response-token limit"},
        PlanRule{"oneTokenLimitServesNothing", [](PinPlan& p) { p.requestedMaximumNewTokens = 1; },
                 "the pinned-layer reuse bound disagrees with the response-token limit"},
        PlanRule{"savedDisagrees", [](PinPlan& p) { p.pinnedLayers[0].bytesSavedPerToken += 1; },
                 "the pin decisions disagree with the projected bytes saved per token"},
        PlanRule{"reserveDisagrees",
                 [](PinPlan& p) {
                     // The refused pair carries its own copy of the reserve and would disagree
                     // too. It is removed, and the count is set to 0 to match the empty list, so
                     // that the reserve sum is the only broken rule.
                     p.readAheadReserveBytes += 1;
                     p.refusedPairs.clear();
                     p.projectedRefusedPairCount = 0;
                 },
                 "the read-ahead reserve does not equal pool + working + pinned residency"},
        PlanRule{"peakDisagrees", [](PinPlan& p) { p.projectedPeakBytes += 1; },
                 "the projected peak does not equal floor + pinned residency"},
        PlanRule{"refusedPairThatFits", [](PinPlan& p) { p.refusedPairs[0].residentBytes = 8; },
                 "a refused read-ahead decision does not describe this plan"},
        PlanRule{"refusedPairOfAnotherBudget", [](PinPlan& p) { p.refusedPairs[0].budgetBytes = 35; },
                 "a refused read-ahead decision does not describe this plan"},
        PlanRule{"serialPlanWithStagedLayer",
                 [](PinPlan& p) {
                     // Depth 0 means no read-ahead, yet the plan still counts one staged layer.
                     // The refused pair is taken out so that this layer alone causes the refusal.
                     p.readAheadDepth = 0;
                     p.refusedPairs.clear();
                     p.projectedRefusedPairCount = 0;
                 },
                 "a serial plan contains read-ahead decisions"},
        PlanRule{"nextPinUnitAlone", [](PinPlan& p) { p.nextPinBudgetBytes.reset(); },
                 "the next pin budget and unit are not both present or both absent"},
        PlanRule{"nextPinAtBudget", [](PinPlan& p) { p.nextPinBudgetBytes = p.budgetBytes; },
                 "the next pin budget is not above the current budget"},
        PlanRule{"calibrationPartial", [](PinPlan& p) { p.calibrationLabel.reset(); },
                 "the calibrated time fields are only partially present"},
        PlanRule{"calibrationNaN",
                 [](PinPlan& p) { p.projectedTokenSeconds = std::numeric_limits<double>::quiet_NaN(); },
                 "the plan contains an invalid calibrated time projection"},
        PlanRule{"calibrationEmptyLabel", [](PinPlan& p) { p.calibrationLabel = ""; },
                 "the plan contains an invalid calibrated time projection"}),
    [](const auto& info) { return info.param.name; });

TEST(ValidatePinPlanEdges, AcceptsWhatTheRulesAllow) {
    auto plan = soundPlan();
    // Negative zero compares equal to zero, so a rule against negative times lets it through.
    plan.projectedTokenSeconds = -0.0;
    EXPECT_EQ(validatePinPlan(plan), std::nullopt);
    plan = soundPlan();
    // The globals tier may hold the output head as well as the globals bundle.
    plan.pinnedGlobals = PinDecision{PinUnit::outputHead(), 9, 0, 0, 0, 0};
    EXPECT_EQ(validatePinPlan(plan), std::nullopt);
    plan = soundPlan();
    // An empty list is as good as none as long as no expert bytes are reserved.
    plan.residentExperts = std::vector<PinDecision>{};
    EXPECT_EQ(validatePinPlan(plan), std::nullopt);
    plan = soundPlan();
    // Shows that addExpertTier() by itself yields a valid plan, which the table rows built on it
    // rely on.
    addExpertTier(plan, {PinUnit::expertHotSet(1), 8, 2, 1, 0.5, 0}, true);
    EXPECT_EQ(validatePinPlan(plan), std::nullopt);
}

TEST(PinPlanJSON, RoundTripsAndLeavesAbsentFieldsOut) {
    const auto plan = soundPlan();
    const nlohmann::json json = plan;
    EXPECT_EQ(decodePinPlan(StrictReader(json)), plan);
    EXPECT_EQ(json["pinnedLayers"][0]["unit"], nlohmann::json::parse(R"({"deterministicLayer": {"_0": 0}})"));
    EXPECT_FALSE(json.contains("pinnedGlobals"));
    EXPECT_FALSE(json.contains("residentExperts"));
    auto missing = json;
    // A missing list is an error; it is not read as an empty one.
    missing.erase("refusedPairs");
    EXPECT_THROW(decodePinPlan(StrictReader(missing)), StrictReadError);
    auto nan = plan;
    // JSON has no number for infinity, and nlohmann would write null for it when dumping, so the
    // encoder must throw or the value would be lost silently.
    nan.projectedTokenSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(nlohmann::json{nan}, JSONEncodingError);
}

TEST(PinUnitJSON, UsesTheCaseAsItsOnlyKey) {
    // A unit is an object whose single key names the case. A payload value without a name of its
    // own gets the key _0, and a case without payload holds an empty object.
    const std::pair<PinUnit, const char*> cases[] = {
        {PinUnit::deterministicLayer(7), R"({"deterministicLayer": {"_0": 7}})"},
        {PinUnit::globalsBundle(), R"({"globalsBundle": {}})"},
        {PinUnit::outputHead(), R"({"outputHead": {}})"},
        {PinUnit::expertHotSet(8), R"({"expertHotSet": {"expertsPerLayer": 8}})"},
        {PinUnit::routedExperts(3, 1), R"({"routedExperts": {"layer": 3, "projection": 1}})"},
    };
    for (const auto& [unit, text] : cases) {
        EXPECT_EQ(nlohmann::json(unit), nlohmann::json::parse(text));
        EXPECT_EQ(nlohmann::json::parse(text).get<PinUnit>(), unit);
    }
    try {
        // Two keys would leave the case ambiguous, so reading refuses them and does not pick one.
        nlohmann::json::parse(R"({"globalsBundle": {}, "outputHead": {}})").get<PinUnit>();
        FAIL();
    } catch (const TaggedValueError& error) {
        EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
    EXPECT_EQ(nlohmann::json(ReadAheadOption::depthOne), nlohmann::json::parse(R"({"depthOne": {}})"));
    const auto option = ExpertHotSetOption::measured(4, 0.25, "trace");
    EXPECT_EQ(nlohmann::json(option).get<ExpertHotSetOption>(), option);
}

TEST(PinPlanDerived, RangesAndBalances) {
    PinPlan plan;
    // The indices 0 1 2, 5 6 and 9 form three runs. Both ends of a range are inclusive, so the
    // lone layer 9 becomes {9, 9}.
    for (const std::int64_t index : {0, 1, 2, 5, 6, 9}) plan.pinnedLayers.push_back(layerDecision(index, index, 1));
    const std::vector<std::pair<std::int64_t, std::int64_t>> ranges{{0, 2}, {5, 6}, {9, 9}};
    EXPECT_EQ(plan.pinnedLayerRanges(), ranges);
    EXPECT_TRUE(soundPlan().residencyBucketsBalance());
    EXPECT_TRUE(soundPlan().perTokenBucketsBalance());
    EXPECT_EQ(soundPlan().streamedLayerCount(), 2);
}

TEST(PinPlanDerived, PinnedLayerIndicesAndTheOutputHead) {
    PinPlan plan;
    for (const std::int64_t index : {5, 0, 2}) plan.pinnedLayers.push_back(layerDecision(index, index, 1));
    // This unit has a layer number too, but only deterministic layers count, so 3 stays out of the
    // set.
    plan.pinnedLayers.push_back(PinDecision{PinUnit::routedExperts(3, 1), 0, 1});
    EXPECT_EQ(plan.pinnedLayerIndices(), (std::set<std::int64_t>{0, 2, 5}));
    EXPECT_TRUE(PinPlan{}.pinnedLayerIndices().empty());
    struct Case {
        std::optional<PinUnit> globals;
        bool head;
    };
    for (const Case& c :
         std::vector<Case>{{std::nullopt, false}, {PinUnit::globalsBundle(), false}, {PinUnit::outputHead(), true}}) {
        // Clearing first makes each case start without a globals unit, whatever the order of the
        // list.
        plan.pinnedGlobals.reset();
        if (c.globals) plan.pinnedGlobals = PinDecision{*c.globals, 0, 1};
        EXPECT_EQ(plan.pinsOutputHead(), c.head);
    }
}

}  // namespace
}  // namespace corvane
