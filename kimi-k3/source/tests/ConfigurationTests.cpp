/*
 * Checks configurations and memory plans without opening an artifact. Table rows feed validate()
 * and checkMemoryPlan(), and the expected sentence goes to expectRefusal. The plan tests share
 * dialPlan(), which has the memory dial plan a small made-up census; one test rebuilds the
 * expected configuration from the plan's decisions, and the refusal cases damage a fresh copy of
 * the same plan. The last test covers the arithmetic and JSON form of the sub-layer residency
 * metrics.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "kimi-k3/source/tests/SourceFixture.hpp"
#include "runs/memory/MemoryDialPlanner.hpp"

namespace corvane {
namespace {

using Configuration = ArtifactWeightSource::Configuration;

// The name also becomes the suffix of the generated test, so it must be unique in its table and
// use letters, digits and underscores, as GoogleTest requires.
struct ValidationCase {
    std::string name;
    Configuration configuration;
    std::string refusal;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup; without it, a failure would print the case
// as raw bytes.
void PrintTo(const ValidationCase& c, std::ostream* out) { *out << c.name; }

// A missing budget and a budget of zero are different inputs here, and depth 1 refuses both with
// the same sentence.
Configuration depth(std::int64_t value, std::optional<std::uint64_t> budget = std::nullopt) {
    Configuration configuration;
    configuration.deterministicReadAhead = value;
    configuration.budgetBytes = budget;
    return configuration;
}

Configuration pinned(std::set<std::int64_t> layers, std::uint64_t budget,
                     std::optional<std::map<std::int64_t, std::uint64_t>> table = std::nullopt) {
    Configuration configuration;
    configuration.pinnedLayers = std::move(layers);
    configuration.pinnedBudgetBytes = budget;
    configuration.expectedPinnedLayerBytes = std::move(table);
    return configuration;
}

std::string depthSentence(const std::string& depth) {
    return "deterministicReadAhead " + depth +
           " is neither 0 (serial, the default) nor 1 (one layer staged while one is resident). The depth is refused "
           "rather than clamped: a deeper window is a budget term nothing has measured, and silently reducing it "
           "would hide that.";
}

const std::string budgetSentence =
    "deterministicReadAhead 1 needs a declared budget: staged bytes are resident bytes, and the run's memory contract "
    "requires that "
    "bound to be stated before the run rather than discovered during it.";

// These checks need no artifact, so they judge form and not size: depth 1 with a budget of one
// byte is accepted. A negative pin is refused here, but a pin past the last layer is refused by
// open(), which knows the layer count. A byte table must name the same layers as the pinned set,
// so both an extra and a missing entry are refused.
std::vector<ValidationCase> validationCases() {
    return {
        {"DepthTwo", depth(2, 100), depthSentence("2")},
        {"DepthMinusOne", depth(-1), depthSentence("-1")},
        {"DepthOneWithoutBudget", depth(1), budgetSentence},
        {"DepthOneWithZeroBudget", depth(1, 0), budgetSentence},
        {"DepthZeroWithoutBudget", depth(0), ""},
        {"DepthOneWithBudget", depth(1, 1), ""},
        {"PinMinusThree", pinned({-3, 2}, 10),
         "layer -3 cannot be pinned: the pinned set names layers of this artifact, and there is no layer -3."},
        {"PinsWithoutBudget", pinned({1, 2}, 0),
         "2 layers are pinned against a declared pin budget of 0 B. Pinned bytes are resident bytes for the whole "
         "run, so the residency has to be stated before it, as the run's memory contract requires — refused rather "
         "than assumed."},
        {"TableNamesAnUnpinnedLayer", pinned({1}, 10, std::map<std::int64_t, std::uint64_t>{{1, 5}, {2, 5}}),
         "the memory plan's per-layer byte table does not name exactly its pinned set"},
        {"TableMissesAPinnedLayer", pinned({1, 2}, 10, std::map<std::int64_t, std::uint64_t>{{1, 5}}),
         "the memory plan's per-layer byte table does not name exactly its pinned set"},
        {"PinsWithTheirTable", pinned({1, 2}, 10, std::map<std::int64_t, std::uint64_t>{{1, 5}, {2, 5}}), ""},
    };
}

class ConfigurationValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ConfigurationValidation, RefusesWithItsSentenceOrReturnsItself) {
    const ValidationCase& c = GetParam();
    if (c.refusal.empty()) {
        // Acceptance means validate() hands back an equal configuration, so it may not normalise
        // or fill in a field.
        EXPECT_EQ(c.configuration.validate(), c.configuration);
    } else {
        testing::expectRefusal([&] { (void)c.configuration.validate(); }, c.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationValidation, ::testing::ValuesIn(validationCases()),
                         [](const auto& info) { return info.param.name; });

// A plan the memory dial makes for a four-layer census.
PinPlan dialPlan(std::uint64_t budget, ReadAheadOption readAhead) {
    // Resident sizes are twice the stored ones, the stored sizes add up to the 9000 given to the
    // census, and the floor's 8000 is the widest resident layer.
    const std::vector<std::uint64_t> stored{1000, 4000, 2000, 2000};
    const std::vector<std::uint64_t> resident{2000, 8000, 4000, 4000};
    const ArtifactCensus census(stored, resident, 0, 0, 0, 0, 0, 0, 9000);
    const WorkingSetFloor floor(8000, 0, 100);
    return MemoryDialPlanner::plan(budget, census, floor, readAhead, ExpertHotSetOption::none(), std::nullopt, 16);
}

TEST(CheckMemoryPlan, TurnsADialPlanIntoItsConfiguration) {
    // The budget is 31,100 bytes: the floor of 8000 + 0 + 100, then 23,000 above it, more than the
    // 9000 stored bytes of the four layers.
    const PinPlan plan = dialPlan(8100 + 3000 + 20000, ReadAheadOption::depthOne);
    ASSERT_EQ(validatePinPlan(plan), std::nullopt);
    const Configuration configuration = ArtifactWeightSource::checkMemoryPlan(plan, 1);
    EXPECT_EQ(configuration.deterministicReadAhead, 1);
    EXPECT_EQ(configuration.budgetBytes, plan.budgetBytes);
    EXPECT_EQ(configuration.reserveBytes, plan.readAheadReserveBytes);
    std::set<std::int64_t> layers;
    std::uint64_t total = 0;
    std::map<std::int64_t, std::uint64_t> table;
    for (const PinDecision& decision : plan.pinnedLayers) {
        // The pointer is dereferenced unchecked. That relies on the ASSERT on validatePinPlan
        // above, which refuses a layer tier holding another kind of unit.
        const auto index = decision.unit.as<PinUnit::DeterministicLayer>()->index;
        layers.insert(index);
        table[index] = decision.residentBytes;
        total += decision.residentBytes;
    }
    // Without this, a plan that pins nothing would make the comparisons below pass on empty sets.
    EXPECT_FALSE(layers.empty());
    EXPECT_EQ(configuration.pinnedLayers, layers);
    EXPECT_EQ(configuration.pinnedBudgetBytes, total);
    EXPECT_EQ(configuration.expectedPinnedLayerBytes, table);
    EXPECT_EQ(configuration.expectedPlan, plan);
    EXPECT_EQ(configuration.validate(), configuration);
}

struct PlanCase {
    std::string name;
    std::function<void(PinPlan&)> edit;
    std::int64_t requestedDepth;
    std::string refusal;
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

// Three edits start from a valid plan and break one property; the first leaves the plan alone and
// asks for another depth. A plan with no depth is reported as invalid, not as a depth mismatch.
// The edits that call front() need at least one pinned layer, and the duplicate's sentence shows
// that the first one is layer 0.
std::vector<PlanCase> planCases() {
    return {
        {"DepthOnePlanAgainstDepthZeroRun", [](PinPlan&) {}, 0,
         "the memory plan projects read-ahead depth 1, but this run requests depth 0"},
        {"PlanWithoutDepth", [](PinPlan& plan) { plan.readAheadDepth.reset(); }, 1,
         "the memory plan is invalid: the plan does not name a supported read-ahead depth"},
        {"NonLayerUnitInTheLayerTier", [](PinPlan& plan) { plan.pinnedLayers.front().unit = PinUnit::outputHead(); }, 1,
         "the memory plan is invalid: the pinned-layer tier contains an invalid layer unit"},
        {"LayerPinnedTwice", [](PinPlan& plan) { plan.pinnedLayers.push_back(plan.pinnedLayers.front()); }, 1,
         "the memory plan is invalid: the memory plan pins layer 0 more than once"},
    };
}

class CheckMemoryPlanRefusal : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CheckMemoryPlanRefusal, RefusesWithItsSentence) {
    PinPlan plan = dialPlan(8100 + 3000 + 20000, ReadAheadOption::depthOne);
    GetParam().edit(plan);
    testing::expectRefusal([&] { (void)ArtifactWeightSource::checkMemoryPlan(plan, GetParam().requestedDepth); },
                           GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckMemoryPlanRefusal, ::testing::ValuesIn(planCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SubLayerResidencyMetrics, ReductionSummaryAndCoresidence) {
    // With no whole-layer size to divide by, the reduction is defined as 0 rather than a division
    // by zero.
    EXPECT_EQ(subLayerReduction(SubLayerResidencyMetrics{}), 0.0);
    // The peak is 600 against 1000 for the whole layer, so the reduction is 1 - 600/1000 = 0.4.
    SubLayerResidencyMetrics metrics{100, 600, 600, 400, 1000, 0, false};
    EXPECT_DOUBLE_EQ(subLayerReduction(metrics), 0.4);
    EXPECT_TRUE(halvesNeverCoresident(metrics));
    EXPECT_EQ(subLayerSummaryLine(metrics),
              "[sublayer] peak 600 B (attn 600 B, mlp 400 B) against 1000 B whole-layer, 40.0% lower, 0 co-resident "
              "widenings");
    // One co-resident widening is enough to break the claim, and a peak equal to the whole layer
    // brings the reduction to 0.
    metrics.coresidentHalfCount = 1;
    metrics.peakWidenedBytes = 1000;
    EXPECT_FALSE(halvesNeverCoresident(metrics));
    EXPECT_EQ(subLayerReduction(metrics), 0.0);
    EXPECT_EQ(nlohmann::json(metrics).get<SubLayerResidencyMetrics>(), metrics);
    // The count pins the serialised form: a field added to the JSON or dropped from it fails here
    // even when the round trip still compares equal.
    EXPECT_EQ(nlohmann::json(metrics).size(), 7u);
}

}  // namespace
}  // namespace corvane
