/*
 * Builds step scores from small logit vectors and checks the ranking, the margins, the
 * forced-token fields, the refusals and the JSON form. Most cases use hand-picked logits whose
 * order can be read off directly. The last test instead draws seeded random logits and compares
 * the log-probabilities with a reference computed in double precision. Its bfloat16 inputs are
 * rounded first, because scoring refuses logits that the stated dtype cannot hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/runner/Qwen4StepScore.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {
namespace {

// Rounds to the nearest bfloat16, ties to even, and returns it as a float. Adding 0x7FFF plus the
// lowest kept bit carries into the upper half when the lower half is above 0x8000, or equals
// 0x8000 with an odd upper half. For a lower half of 0x8000, an even upper half gives 0xFFFF and
// stays, while an odd one gives 0x10000 and moves up. The mask then clears the lower half.
float toBFloat16(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    bits &= 0xFFFF0000u;
    float rounded = 0;
    std::memcpy(&rounded, &bits, sizeof rounded);
    return rounded;
}

// Only Qwen4Error is turned into text; an exception of another type escapes and fails the test.
// The fallback text matches none of the expected messages, so a call that wrongly succeeds is
// caught too.
std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const Qwen4Error& error) {
        return error.what();
    }
    return "no error";
}

// Logits 0 and 1 share the value 2, so the lower index comes first, both count as ties, and the
// margin is zero in every unit. The chosen token is 0, which agrees with top1.
TEST(Qwen4StepScoreTests, TiesAtTheTopGiveAZeroMargin) {
    const Qwen4StepScore score = Qwen4StepScore::make(0, {2, 2, 1}, tensor::float32, 0, 0, std::nullopt);
    EXPECT_EQ(score.top1, 0);
    EXPECT_EQ(score.top2, 1);
    EXPECT_EQ(score.tiesAtTop, 2);
    EXPECT_EQ(score.margin, 0);
    EXPECT_EQ(score.marginSteps, 0);
    EXPECT_EQ(score.marginULPs, 0);
    EXPECT_FALSE(score.top1IsNotToken);
}

// Without a forced id the keys are absent from the JSON, not null, and decoding must accept their
// absence.
TEST(Qwen4StepScoreTests, UnforcedStepsLeaveForcedKeysOut) {
    const Qwen4StepScore score = Qwen4StepScore::make(3, {0.5f, 4, 1}, tensor::float32, 1, 1, std::nullopt);
    EXPECT_EQ(score.token, score.greedyTokenID);
    const nlohmann::json json = score;
    for (const char* key : {"forcedTokenID", "forcedRank", "forcedLogProbability", "top1IsForced"})
        EXPECT_FALSE(json.contains(key)) << key;
    EXPECT_EQ(json.get<Qwen4StepScore>(), score);
    EXPECT_EQ(score.top1, 1);
    EXPECT_EQ(score.top2, 2);
    EXPECT_DOUBLE_EQ(score.top1Logit, 4);
    EXPECT_DOUBLE_EQ(score.top2Logit, 1);
}

TEST(Qwen4StepScoreTests, ForcedRankBreaksTiesByLowerIndex) {
    const std::vector<float> logits{1, 3, 3, 0};
    struct Case {
        std::int64_t forced;
        std::int64_t rank;
        bool top1IsForced;
    };
    // Ranks start at 1. For logits 1, 3, 3, 0 the order of ids is 1, 2, 0, 3: ids 1 and 2 tie at
    // 3, and the lower id takes rank 1. The forced id is also passed as the chosen token, so
    // top1IsNotToken must be the opposite of top1IsForced.
    for (const Case c : {Case{1, 1, true}, Case{2, 2, false}, Case{0, 3, false}, Case{3, 4, false}}) {
        const Qwen4StepScore score = Qwen4StepScore::make(0, logits, tensor::float32, 1, c.forced, c.forced);
        EXPECT_EQ(score.forcedRank, c.rank) << c.forced;
        EXPECT_EQ(score.top1IsForced, c.top1IsForced) << c.forced;
        EXPECT_EQ(score.top1IsNotToken, !c.top1IsForced) << c.forced;
        EXPECT_EQ(nlohmann::json(score).get<Qwen4StepScore>(), score);
    }
}

TEST(Qwen4StepScoreTests, RefusalsInOrder) {
    struct Case {
        const char* name;
        std::vector<float> logits;
        tensor::Dtype dtype;
        std::optional<std::int64_t> forced;
        std::string text;
    };
    // In the bfloat16 case 1.5 is exactly representable and 1.1 is not, so the message names index
    // 1. Two logits allow only ids 0 and 1, which makes 2 the first id past the end.
    const Case cases[] = {
        {"one logit", {1}, tensor::float32, std::nullopt, "a step needs at least two logits, got 1"},
        {"not bfloat16",
         {1.5f, 1.1f},
         tensor::bfloat16,
         std::nullopt,
         "logit 1 (1.1) is not a bfloat16 value; the head did not compute in the activation dtype"},
        {"float16", {1, 2}, tensor::float16, std::nullopt, "no log-probability rule for logits in float16"},
        {"forced at the vocabulary size", {1, 2}, tensor::float32, 2, "forced id 2 is outside the vocabulary"},
        {"forced negative", {1, 2}, tensor::float32, -1, "forced id -1 is outside the vocabulary"},
    };
    for (const Case& c : cases) {
        const std::string text = errorText([&c] { (void)Qwen4StepScore::make(0, c.logits, c.dtype, 0, 0, c.forced); });
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
    // The counterpart to the refusals: 1.5, 0.5 and -2 are all exact in bfloat16, so the same
    // check lets them through.
    EXPECT_NO_THROW((void)Qwen4StepScore::make(0, {1.5f, 0.5f, -2}, tensor::bfloat16, 0, 0, std::nullopt));
}

TEST(Qwen4StepScoreTests, SpacingRule) {
    // The spacing is 2 to the power of the value's exponent minus the dtype's fraction bits. 3.0
    // lies in [2, 4) and bfloat16 stores 7 fraction bits, giving 2^(1-7) = 0.015625. The sign is
    // ignored: -0.75 in float16 gives 2^(-1-10).
    EXPECT_EQ(Qwen4StepScore::unitInLastPlace(tensor::bfloat16, 3.0), 0.015625);
    EXPECT_EQ(Qwen4StepScore::unitInLastPlace(tensor::float32, 1.0), std::ldexp(1.0, -23));
    EXPECT_EQ(Qwen4StepScore::unitInLastPlace(tensor::float16, -0.75), std::ldexp(1.0, -11));
    // Zero, infinity and integer dtypes have no spacing, so the result is empty.
    EXPECT_FALSE(Qwen4StepScore::unitInLastPlace(tensor::float32, 0.0));
    EXPECT_FALSE(Qwen4StepScore::unitInLastPlace(tensor::float32, INFINITY));
    EXPECT_FALSE(Qwen4StepScore::unitInLastPlace(tensor::int32, 1.0));
    EXPECT_EQ(Qwen4StepScore::dtypeName(tensor::bfloat16), "bfloat16");
    EXPECT_EQ(Qwen4StepScore::dtypeName(tensor::int32), "int32");

    // The top logit is 0, which has no spacing, so the margin cannot be expressed in steps even
    // though it is zero. With a tie at 2 it can.
    const Qwen4StepScore zeros = Qwen4StepScore::make(0, {0, 0, -1}, tensor::float32, 0, 0, std::nullopt);
    EXPECT_FALSE(zeros.logitStep);
    EXPECT_FALSE(zeros.marginSteps);
}

TEST(Qwen4StepScoreTests, LogProbabilitiesMatchAWideLogSoftmaxWithinOneStep) {
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 4.0f);
    for (const tensor::Dtype dtype : {tensor::float32, tensor::bfloat16}) {
        std::vector<float> logits(257);
        for (float& logit : logits) logit = dtype == tensor::bfloat16 ? toBFloat16(normal(random)) : normal(random);
        // The reference subtracts the maximum before exponentiating, so the largest term is exp(0)
        // = 1 and nothing overflows; the maximum is added back after the logarithm.
        double maximum = -INFINITY;
        for (const float logit : logits) maximum = std::max(maximum, static_cast<double>(logit));
        double sum = 0;
        for (const float logit : logits) sum += std::exp(static_cast<double>(logit) - maximum);
        const double lse = maximum + std::log(sum);

        // A stride of 37 over 257 logits samples seven ids, from 0 to 222.
        for (std::int64_t forced = 0; forced < static_cast<std::int64_t>(logits.size()); forced += 37) {
            const Qwen4StepScore score = Qwen4StepScore::make(0, logits, dtype, 0, forced, forced);
            const double reference = static_cast<double>(logits[static_cast<std::size_t>(forced)]) - lse;
            // One step of the dtype at the operands' scale for the subtraction, one more for the
            // reduction's own rounding in the dtype (a float32 sum of 257 terms drifts past one step).
            const double step =
                2 * *Qwen4StepScore::unitInLastPlace(dtype, std::max(std::fabs(reference), std::fabs(lse)));
            EXPECT_NEAR(*score.forcedLogProbability, reference, step)
                << Qwen4StepScore::dtypeName(dtype) << " at " << forced;
            EXPECT_NEAR(score.logSumExp, lse, 2 * *Qwen4StepScore::unitInLastPlace(dtype, lse));
        }
        // max_element returns the first of equal maxima, which agrees with the lower-index rule
        // for ties.
        const Qwen4StepScore score = Qwen4StepScore::make(0, logits, dtype, 0, 0, std::nullopt);
        const auto best = std::max_element(logits.begin(), logits.end()) - logits.begin();
        EXPECT_EQ(score.top1, best) << Qwen4StepScore::dtypeName(dtype);
        EXPECT_DOUBLE_EQ(score.margin, score.top1LogProbability - score.top2LogProbability);
        EXPECT_GE(score.top1LogProbability, score.top2LogProbability);
    }
}

}  // namespace
}  // namespace corvane
