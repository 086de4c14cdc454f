/*
 * Pins the exact sentence built for a RunError case, payload values included, and checks that
 * errors compare by case and payload. Each row of the table is turned into an error, and what()
 * and description() must both give the full sentence.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

using RE = RunError;
const ModelID k3{"kimi-k3"};

// The expected sentence is written out in full and not assembled from the payload, so a change of
// wording shows up.
struct SentenceCase {
    std::string name;
    RE::Case errorCase;
    std::string sentence;
};
std::ostream& operator<<(std::ostream& out, const SentenceCase& c) { return out << c.name; }

class RunErrorSentence : public ::testing::TestWithParam<SentenceCase> {};

TEST_P(RunErrorSentence, IsBuiltFromItsPieces) {
    const RE error(GetParam().errorCase);
    // what() returns a C string, but the expected value is a std::string, so this compares the
    // text and not two addresses.
    EXPECT_EQ(error.what(), GetParam().sentence);
    EXPECT_EQ(error.description(), GetParam().sentence);
}

// The words around the values are fixed: a limit of 1 still reads "tokens", and a count of -3 is
// printed as given. Payload order matters where two numbers stand side by side, as in
// PinPlanBudgetMismatch{1, 2}, with the plan's budget first and the run's second. An empty reason
// leaves the ArtifactNotReady prefix with nothing after it, whereas Underlying has no prefix and
// becomes an empty sentence. The largest 64-bit value checks that byte counts are printed unsigned
// and in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunErrorSentence,
    ::testing::Values(
        SentenceCase{"budgetBelowMinimum", RE::BudgetBelowMinimum{100, 5800000000, k3},
                     "kimi-k3 asked for 100 bytes; this runtime requires at least 5800000000"},
        SentenceCase{"knobNotSupported", RE::KnobNotSupported{"queueDepth", k3},
                     "kimi-k3's runner cannot honour 'queueDepth'"},
        SentenceCase{"knobOutOfRange", RE::KnobOutOfRange{"maximumNewTokens", "-5", ">= 1"},
                     "maximumNewTokens is -5; allowed: >= 1"},
        SentenceCase{"promptNotSupported", RE::PromptNotSupported{"the prompt has no tokens"},
                     "this prompt cannot be used: the prompt has no tokens"},
        SentenceCase{"tooManyTokensSingular", RE::TooManyTokens{2, 1, k3},
                     "kimi-k3's runner produces at most 1 tokens; 2 were asked for"},
        SentenceCase{"tooManyTokensNegative", RE::TooManyTokens{-3, 1, k3},
                     "kimi-k3's runner produces at most 1 tokens; -3 were asked for"},
        SentenceCase{"artifactNotReadyEmpty", RE::ArtifactNotReady{""}, "the artifact is not ready: "},
        SentenceCase{"artifactLayoutMismatch", RE::ArtifactLayoutMismatch{ArtifactLayout::unrecognized, "/m/x"},
                     "'/m/x' is not a unrecognized artifact"},
        SentenceCase{"scopeRefused", RE::ScopeRefused{"/m"}, "access to '/m' was refused"},
        SentenceCase{"budgetExceededInFull", RE::BudgetExceeded{std::numeric_limits<std::uint64_t>::max(), 10},
                     "peak footprint 18446744073709551615 exceeded the declared budget 10"},
        SentenceCase{"pinPlanBudgetMismatch", RE::PinPlanBudgetMismatch{1, 2},
                     "the memory plan is for 1 bytes, but this run declares 2"},
        SentenceCase{"pinPlanInvalid", RE::PinPlanInvalid{"why"}, "the memory plan is invalid: why"},
        SentenceCase{"pinPlanUnitUnsupported", RE::PinPlanUnitUnsupported{"kimi-k3 runtime"},
                     "this runner cannot honour the memory plan's kimi-k3 runtime tier"},
        SentenceCase{"runnerUnavailable", RE::RunnerUnavailable{ModelID{"qwen4"}, "this runner runs kimi-k3"},
                     "no runner for qwen4: this runner runs kimi-k3"},
        SentenceCase{"underlyingEmpty", RE::Underlying{""}, ""},
        SentenceCase{"accountingMismatch", RE::PinPlanAccountingMismatch{},
                     "the memory plan does not balance its residency and per-token byte accounts"},
        SentenceCase{"cancelled", RE::Cancelled{}, "cancelled"}),
    [](const auto& info) { return info.param.name; });

TEST(RunErrorEquality, ComparesCaseAndEveryPayloadElement) {
    // Neither case has a payload, so only the case itself can tell them apart.
    EXPECT_NE(RE(RE::PinPlanAccountingMismatch{}), RE(RE::Cancelled{}));
    // The knob name matches and only the model differs, so a comparison that stopped at the first
    // element would find them equal.
    EXPECT_NE(RE(RE::KnobNotSupported{"queueDepth", k3}), RE(RE::KnobNotSupported{"queueDepth", ModelID{"qwen4"}}));
    EXPECT_EQ(RE(RE::Cancelled{}), RE(RE::Cancelled{}));
}

}  // namespace
}  // namespace corvane
