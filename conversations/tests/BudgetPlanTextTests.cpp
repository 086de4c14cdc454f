/*
 * Checks the sentences and short labels a plan produces, down to the last character, along with
 * the helpers that split a size into value and unit and format a range of seconds per token. The
 * tests build plans from the shared profiles, so the amounts in the texts follow from the sizes
 * worked out there. A plan that is refused or has nothing to report gives "None" or no text,
 * depending on the method. Changing any wording, dash or rounding means changing the strings here
 * as well.
 */
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "conversations/plans/BudgetPlan.hpp"
#include "conversations/plans/PlanTextHelpers.hpp"
#include "conversations/tests/BudgetPlanTestProfiles.hpp"

namespace corvane {
namespace {

using namespace budget_plan_testing;
using BudgetPlanTextPreset = BudgetPlan::Preset;

// The text describes what the plan would pin at the preset's budget, not at the budget the plan
// was built with.
struct BudgetPlanDescriptionCase {
    const char* name;
    BudgetPlan plan;
    BudgetPlanTextPreset preset;
    const char* text;
};

TEST(BudgetPlanTexts, RungDescriptions) {
    const BudgetPlanDescriptionCase cases[] = {
        {"residency floor", residencyPlan(7 * GB, 10 * GB), BudgetPlanTextPreset::floor,
         "The minimum that runs. Below this Corvane refuses. Nothing is pinned: every layer streams, every token."},
        {"residency balanced: 7.0 GB pins layers 0 and 1", residencyPlan(7 * GB, 10 * GB),
         BudgetPlanTextPreset::balanced,
         "Keeps 2 of 4 model layers in memory (3.00 GB, 65 % of their stored size) and prepares the next layer."},
        {"residency generous: the globals count in the pinned bytes", residencyPlan(7 * GB, 10 * GB),
         BudgetPlanTextPreset::generous,
         "Keeps 4 of 4 model layers in memory (5.10 GB, 111 % of their stored size) and prepares the next layer."},
        {"residency balanced beyond the ceiling", residencyPlan(7 * GB, 5500 * MB), BudgetPlanTextPreset::balanced,
         "The first pin boundary this ladder has, plus the staged pair. This device cannot reach it."},
        {"bounded floor", boundedPlan(5800 * MB, 10 * GB), BudgetPlanTextPreset::floor,
         "The minimum envelope this model is admitted at. Nothing is held resident: every layer streams, every "
         "token."},
        {"bounded balanced: every layer and the head", boundedPlan(5800 * MB, 10 * GB), BudgetPlanTextPreset::balanced,
         "All 3 layers + output head resident — about 3.20 GB fewer bytes per token."},
        {"bounded generous: every expert", boundedPlan(5800 * MB, 10 * GB), BudgetPlanTextPreset::generous,
         "All 3 layers + output head and 3 of 3 expert projections resident — about 3.80 GB fewer bytes per token."},
        {"bounded balanced with the GPU sentence", boundedPlan(5800 * MB, 12 * GB, 6200 * MB),
         BudgetPlanTextPreset::balanced,
         "All 3 layers + output head resident — about 3.20 GB fewer bytes per token. Every routed expert would fit "
         "in this share, but this device's GPU keeps at most 6.20 GB resident."},
        {"bounded generous under the residency ceiling: one expert part", boundedPlan(5800 * MB, 12 * GB, 6200 * MB),
         BudgetPlanTextPreset::generous,
         "All 3 layers + output head and 1 of 3 expert projections resident — about 3.45 GB fewer bytes per token."},
        {"bounded balanced: some layers", boundedPlan(5800 * MB, 6 * GB), BudgetPlanTextPreset::balanced,
         "1 of 3 layers resident — about 1.00 GB fewer bytes per token."},
        {"bounded balanced beyond the ceiling", boundedPlan(2 * GB, 3 * GB), BudgetPlanTextPreset::balanced,
         "The first pin boundary this ladder has. This device cannot reach it."},
        {"bounded generous beyond the ceiling", boundedPlan(2 * GB, 3 * GB), BudgetPlanTextPreset::generous,
         "The first pin boundary this ladder has. This device cannot reach it."},
    };
    for (const auto& row : cases) EXPECT_EQ(row.plan.rungDescriptions(row.preset), row.text) << row.name;
}

// The summary reads the plan at its own budget, unlike the preset descriptions.
TEST(BudgetPlanTexts, ProjectionSummary) {
    EXPECT_EQ(residencyPlan(7 * GB, 10 * GB).projectionSummary(), "2 of 4");
    // The globals bundle is not the output head.
    EXPECT_EQ(residencyPlan(9600 * MB, 10 * GB).projectionSummary(), "4 of 4");
    EXPECT_EQ(boundedPlan(10 * GB, 10 * GB).projectionSummary(), "3 of 3 + output head + experts 3/3");
    // 500 MB above the floor is too little for a layer at 1.1 GB but pays for the head, so the
    // head can be resident with no layer pinned. With no expert held, the expert count is left
    // out.
    EXPECT_EQ(boundedPlan(2500 * MB, 10 * GB, 2 * GB).projectionSummary(), "0 of 3 + output head");
    // This budget is refused, so there is no pin plan to count.
    EXPECT_EQ(residencyPlan(3 * GB, 10 * GB).projectionSummary(), "None");
}

// The first token loads the pinned bytes and each later token can reuse them: with 8 tokens that
// is 7 × 3.00 = 21.0 GB. Two tokens give one reuse and the range 2–2, and one token gets its own
// wording.
TEST(BudgetPlanTexts, FirstTokenFill) {
    EXPECT_EQ(residencyPlan(7 * GB, 10 * GB, 1, 8).firstTokenFillText(),
              "The first token fills 3.00 GB. Up to 21.0 GB can be reused across tokens 2–8.");
    EXPECT_EQ(residencyPlan(7 * GB, 10 * GB, 1, 2).firstTokenFillText(),
              "The first token fills 3.00 GB. Up to 3.00 GB can be reused across tokens 2–2.");
    EXPECT_EQ(residencyPlan(7 * GB, 10 * GB, 1, 1).firstTokenFillText(),
              "The first token fills 3.00 GB; a one-token response cannot reuse it.");
    // The floor budget runs but pins nothing, and the next one is refused; both give no text.
    EXPECT_EQ(residencyPlan(4 * GB, 10 * GB).firstTokenFillText(), std::nullopt);
    EXPECT_EQ(residencyPlan(3 * GB, 10 * GB).firstTokenFillText(), std::nullopt);
}

// Names the cheapest unit still left out and the extra bytes it needs. When units cost the same,
// as the three 300 MB expert parts do, the one that saves the most reading wins, here 250 MB.
// Layers are numbered from 0 in the text, while projections are numbered from 1.
TEST(BudgetPlanTexts, PinUnit) {
    EXPECT_EQ(residencyPlan(7 * GB, 10 * GB).pinUnitText(), "+500 MB pins the globals bundle.");
    // The cheapest skipped unit is the expert part of layer 2, projection index 1.
    EXPECT_EQ(boundedPlan(3100 * MB, 10 * GB).pinUnitText(),
              "+300 MB pins every routed expert of layer 2, projection 2 of 3.");
    // A residency ceiling at the floor keeps every expert part out: the head, then a layer.
    EXPECT_EQ(boundedPlan(2 * GB, 10 * GB, 2 * GB).pinUnitText(), "+500 MB pins the output head.");
    // The head is already held at 2.5 GB, so the cheapest unit left is a layer: 1.0 GB resident
    // plus 100 MB transient.
    EXPECT_EQ(boundedPlan(2500 * MB, 10 * GB, 2 * GB).pinUnitText(), "+1.10 GB pins layer 1.");
    // There is no text when nothing is left to pin, nor when the budget is refused.
    EXPECT_EQ(boundedPlan(10 * GB, 10 * GB).pinUnitText(), std::nullopt);
    EXPECT_EQ(residencyPlan(3 * GB, 10 * GB).pinUnitText(), std::nullopt);
}

TEST(BudgetPlanTexts, ReadAheadRefusalAndGPUResidency) {
    EXPECT_EQ(ReadAheadRefusal{2}.message(),
              "Saved read-ahead depth 2 is unavailable. Corvane currently supports Auto (one layer) or Off. Choose "
              "Auto or Off before running.");
    const BudgetPlan plan = boundedPlan(5800 * MB, 10 * GB);
    EXPECT_EQ(plan.gpuResidencyText({FullExpertResidency::AboveResidencyCeiling{7 * GB, 6500 * MB}}),
              "Every routed expert would fit in this share, but this device's GPU keeps at most 6.50 GB resident.");
    // Two different causes share this sentence. The final check reaches it through a whole plan:
    // 700 MB of expert reads a token are declared, but the three parts cover only 200 + 150 + 250
    // = 600 MB.
    const std::string buffer =
        "Every routed expert would fit in this share, but some of their arrays are larger than the largest buffer "
        "this device's GPU allocates.";
    EXPECT_EQ(plan.gpuResidencyText({FullExpertResidency::NotEveryExpertOffered{}}), buffer);
    EXPECT_EQ(plan.gpuResidencyText({FullExpertResidency::Unrepresentable{}}), buffer);
    // The bounded Balanced description with a buffer shortfall.
    EXPECT_EQ(
        boundedPlan(5800 * MB, 12 * GB, std::nullopt, 4, 700 * MB).rungDescriptions(BudgetPlanTextPreset::balanced),
        "All 3 layers + output head resident — about 3.20 GB fewer bytes per token. " + buffer);
}

// An empty split means the text does not start like a value, which differs from a split whose unit
// is an empty string.
struct PlanTextSplitCase {
    const char* name;
    const char* text;
    std::optional<std::pair<std::string, std::string>> split;
};

// The first character decides: a numeric character of any script, a less-than sign or a minus is
// accepted, and a letter, a blank or invalid UTF-8 is not. The rest is not checked, and whatever
// follows the first blank becomes the unit, further blanks included.
TEST(PlanTextHelpers, SplitValueAndUnit) {
    const PlanTextSplitCase cases[] = {
        {"size", "12.3 GB", std::pair<std::string, std::string>{"12.3", "GB"}},
        {"less than", "<1 MB", std::pair<std::string, std::string>{"<1", "MB"}},
        {"lone minus", "-", std::pair<std::string, std::string>{"-", ""}},
        {"no blank", "42", std::pair<std::string, std::string>{"42", ""}},
        {"splits at the first blank", "1 2 3", std::pair<std::string, std::string>{"1", "2 3"}},
        {"other numeric characters", "٣ GB", std::pair<std::string, std::string>{"٣", "GB"}},
        {"a fraction character", "½ GB", std::pair<std::string, std::string>{"½", "GB"}},
        {"starts with a letter", "GB 12", std::nullopt},
        {"starts with a blank", " 12", std::nullopt},
        {"empty", "", std::nullopt},
        {"bad UTF-8", "\xff 1", std::nullopt},
    };
    for (const auto& row : cases) EXPECT_EQ(splitValueAndUnit(row.text), row.split) << row.name;
}

// Hours appear only when needed: 125 s is 2:05 and 3725 s is 1:02:05. A negative time shows as a
// dash, and less than half a second shows as 0:00.
TEST(PlanTextHelpers, SecondsPerTokenRange) {
    EXPECT_EQ(secondsPerTokenRangeText(125, 3725), "2:05 – 1:02:05 / token");
    EXPECT_EQ(secondsPerTokenRangeText(-1, 0.4), "— – 0:00 / token");
}

}  // namespace
}  // namespace corvane
