/*
 * Checks which rule a run request is refused by, and that a cancellation latch stays cancelled
 * once set. Each rule case starts from a sound request, changes it, and validates it against a
 * stub runner that offers nothing but its capabilities. Cases that break several rules at once fix
 * the order in which the rules are applied. Every case also requires that the capabilities were
 * read exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunError.hpp"
#include "runs/tests/MemoryDialFixtures.hpp"

namespace corvane {
namespace {

using RE = RunError;
// Shared by the runner and the request, so the model rule passes unless a case changes the
// request's model.
const ModelID model{"m"};

// The limits the cases are measured against: a minimum budget of 30, at most 512 new tokens, and
// queueDepth as the only supported knob.
RunnerCapabilities caps(bool textPrompts = false, bool pinPlans = true) {
    return RunnerCapabilities(model, ArtifactLayout::k3FlagshipLayerStreams, {"queueDepth"}, 30, 512, std::nullopt,
                              textPrompts, false, pinPlans, TokenEventGranularity::perToken);
}

// A runner that only answers its capabilities, counting the reads.
class CapabilitiesOnly : public RunnerFacade {
public:
    explicit CapabilitiesOnly(RunnerCapabilities capabilities) : capabilities_(std::move(capabilities)) {}
    RunnerCapabilities capabilities() const override {
        ++reads;
        return capabilities_;
    }
    // Hands itself to the request, which then asks it for its capabilities.
    void validate(const RunRequest& validationRequest) const override { validationRequest.validate(*this); }
    // Validation must not start a run. This is not a RunError, so a call would escape the catch in
    // the test and fail it.
    RunSession start(const RunRequest&) override { throw std::logic_error("not a runner"); }
    // Mutable because the const capabilities() has to count its calls.
    mutable std::atomic<int> reads{0};

private:
    RunnerCapabilities capabilities_;
};

// Satisfies every rule by default: 34 is above the minimum of 30, 4 tokens are within 512, and the
// prompt has two ids. A case therefore fails only through its own change.
RunRequest validationRequest(std::uint64_t budget = 34, std::int64_t tokens = 4) {
    RunRequest r;
    r.model = model;
    r.prompt = Prompt::tokenIDs({1, 2});
    r.memoryBudgetBytes = budget;
    r.maximumNewTokens = tokens;
    return r;
}

struct RuleCase {
    std::string name;
    // A function instead of a value, so each test builds its own capabilities when it runs.
    std::function<RunnerCapabilities()> capabilities;
    std::function<void(RunRequest&)> change;
    // Empty means that validation must not throw.
    std::optional<RE::Case> refusal;
};
std::ostream& operator<<(std::ostream& out, const RuleCase& c) { return out << c.name; }

class RunRequestRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RunRequestRules, RefusesWithTheFirstFailingRule) {
    CapabilitiesOnly runner(GetParam().capabilities());
    auto r = validationRequest();
    GetParam().change(r);
    if (!GetParam().refusal) {
        EXPECT_NO_THROW(r.validate(runner));
    } else {
        try {
            r.validate(runner);
            ADD_FAILURE() << "accepted";
        } catch (const RunError& error) {
            EXPECT_EQ(error.errorCase(), *GetParam().refusal) << error.what();
        }
    }
    // Holds for accepted and refused requests alike. A second read could return different
    // capabilities, and the rules would then be judged against two states of the runner.
    EXPECT_EQ(runner.reads.load(), 1);
}

// A plan suits the default request when called with 34 and 4; other arguments give a plan made for
// a different run.
PinPlan planFor(std::uint64_t budget, std::int64_t tokens) {
    return MemoryDialPlanner::plan(budget, testing_fixtures::smallCensus(), testing_fixtures::smallFloor(),
                                   ReadAheadOption::depthOne, ExpertHotSetOption::none(), std::nullopt, tokens);
}

// Limits are tried on both sides of the edge: budget 30 passes and 29 fails, 512 tokens pass and
// 513 fail. An empty text prompt is accepted by a runner that takes text, while an empty list of
// token ids is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, RunRequestRules,
    ::testing::Values(
        RuleCase{"soundRequest", [] { return caps(); }, [](RunRequest&) {}, std::nullopt},
        RuleCase{"otherModelFirst", [] { return caps(); },
                 [](RunRequest& r) {
                     // Model, budget, token count and prompt are all wrong here, and only the
                     // model may be reported.
                     r.model = ModelID{"other"};
                     r.memoryBudgetBytes = 0;
                     r.maximumNewTokens = 0;
                     r.prompt = Prompt::tokenIDs({});
                 },
                 RE::RunnerUnavailable{ModelID{"other"}, "this runner runs m"}},
        RuleCase{"budgetAtMinimum", [] { return caps(); }, [](RunRequest& r) { r.memoryBudgetBytes = 30; },
                 std::nullopt},
        RuleCase{"budgetOneBelow", [] { return caps(); }, [](RunRequest& r) { r.memoryBudgetBytes = 29; },
                 RE::BudgetBelowMinimum{29, 30, model}},
        RuleCase{"budgetBeforeTokens", [] { return caps(); },
                 [](RunRequest& r) {
                     // Both values break a rule, 1 being below 30 and 0 below 1. The budget has to
                     // be reported, so it is checked before the token count.
                     r.memoryBudgetBytes = 1;
                     r.maximumNewTokens = 0;
                 },
                 RE::BudgetBelowMinimum{1, 30, model}},
        RuleCase{"zeroTokens", [] { return caps(); }, [](RunRequest& r) { r.maximumNewTokens = 0; },
                 RE::KnobOutOfRange{"maximumNewTokens", "0", ">= 1"}},
        RuleCase{"negativeTokens", [] { return caps(); }, [](RunRequest& r) { r.maximumNewTokens = -5; },
                 RE::KnobOutOfRange{"maximumNewTokens", "-5", ">= 1"}},
        RuleCase{"tokensAtMaximum", [] { return caps(); }, [](RunRequest& r) { r.maximumNewTokens = 512; },
                 std::nullopt},
        RuleCase{"tokensOneAbove", [] { return caps(); }, [](RunRequest& r) { r.maximumNewTokens = 513; },
                 RE::TooManyTokens{513, 512, model}},
        RuleCase{"textToTokenRunner", [] { return caps(); }, [](RunRequest& r) { r.prompt = Prompt::text("hi"); },
                 RE::PromptNotSupported{"m's runner carries no tokenizer vocabulary, so it takes token ids"}},
        RuleCase{"emptyTextToTextRunner", [] { return caps(true); }, [](RunRequest& r) { r.prompt = Prompt::text(""); },
                 std::nullopt},
        RuleCase{"emptyTokenIDs", [] { return caps(); }, [](RunRequest& r) { r.prompt = Prompt::tokenIDs({}); },
                 RE::PromptNotSupported{"the prompt has no tokens"}},
        RuleCase{"planWithoutSupport", [] { return caps(false, false); }, [](RunRequest& r) { r.pinPlan = PinPlan{}; },
                 RE::PinPlanUnitUnsupported{"m runtime"}},
        RuleCase{"soundPlan", [] { return caps(); }, [](RunRequest& r) { r.pinPlan = planFor(34, 4); }, std::nullopt},
        RuleCase{"planForAnotherBudget", [] { return caps(); }, [](RunRequest& r) { r.pinPlan = planFor(35, 4); },
                 RE::PinPlanBudgetMismatch{35, 34}},
        RuleCase{"invalidPlanThatBalances", [] { return caps(); },
                 [](RunRequest& r) {
                     r.pinPlan = planFor(34, 4);
                     // Removing the digest leaves the byte sums untouched, so the plan still
                     // balances and is refused by the general validity check.
                     r.pinPlan->layerTableSHA256.reset();
                 },
                 RE::PinPlanInvalid{"the plan has no valid deterministic layer-census SHA-256"}},
        RuleCase{"invalidPlanOutOfBalance", [] { return caps(); },
                 [](RunRequest& r) {
                     r.pinPlan = planFor(34, 4);
                     // One extra unused byte means the parts no longer add up to the budget. This
                     // has its own refusal, separate from PinPlanInvalid.
                     r.pinPlan->unusedBudgetBytes += 1;
                 },
                 RE::PinPlanAccountingMismatch{}},
        RuleCase{"planForMoreTokens", [] { return caps(); },
                 [](RunRequest& r) {
                     // The budgets agree at 34, so only the token counts differ: the plan was made
                     // for 512 and the run asks for 256.
                     r.maximumNewTokens = 256;
                     r.pinPlan = planFor(34, 512);
                 },
                 RE::PinPlanInvalid{"the plan is for 512 new tokens, but this run requests 256"}},
        RuleCase{"noPlanGoesToKnobs", [] { return caps(); }, [](RunRequest& r) { r.knobs.expertReadAhead = 1; },
                 RE::KnobNotSupported{"expertReadAhead", model}},
        RuleCase{"knobOutOfRange", [] { return caps(); }, [](RunRequest& r) { r.knobs.queueDepth = 0; },
                 RE::KnobOutOfRange{"queueDepth", "0", ">= 1"}}),
    [](const auto& info) { return info.param.name; });

TEST(RunCancellationLatch, OnlyEverGoesFromFalseToTrue) {
    RunCancellationLatch latch;
    EXPECT_FALSE(latch.isCancelled());
    EXPECT_NO_THROW(latch.throwIfCancelled());
    latch.cancel();
    // A second cancel must change nothing: the latch stays set and does not throw by itself.
    latch.cancel();
    EXPECT_TRUE(latch.isCancelled());
    try {
        latch.throwIfCancelled();
        FAIL();
    } catch (const RunError& error) {
        // Wrapped in RE::Case so that both sides of the comparison have the same type.
        EXPECT_EQ(error.errorCase(), RE::Case(RE::Cancelled{}));
    }
}

}  // namespace
}  // namespace corvane
