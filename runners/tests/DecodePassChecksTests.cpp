// The checks a decode run makes of its model's reports: possible unit progress, and a generation
// step that came back whole, refused in the family's words.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runners/engine/DecodePassChecks.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

// Progress counts from 1 up to and including the total, so 40 of 40 passes, while a total of 0
// leaves no report that could pass.
TEST(DecodePassChecks, OnlyPossibleUnitReportsPass) {
    EXPECT_FALSE(isPossibleUnitProgress(0, 40));
    EXPECT_FALSE(isPossibleUnitProgress(41, 40));
    EXPECT_FALSE(isPossibleUnitProgress(1, 0));
    EXPECT_TRUE(isPossibleUnitProgress(1, 40));
    EXPECT_TRUE(isPossibleUnitProgress(40, 40));
}

// With a vocabulary of 4, token 3 is the last valid id and 4 the first one past it. Each refused
// row breaks a single condition; the rows with bad logits use token 0, which is valid, so only the
// logits can cause the refusal.
TEST(DecodePassChecks, AStepMustComeBackWhole) {
    const std::vector<float> good{0.5F, 1.0F, -2.0F, 0.0F};
    EXPECT_NO_THROW(checkGenerationStep("V4.1", "block", 40, 40, 4, 3, good));
    std::vector<float> nan = good;
    nan[2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> infinite = good;
    infinite[0] = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::int64_t units;
        std::int64_t token;
        std::vector<float> logits;
    } refused[] = {
        {"a unit short", 39, 3, good},    {"token past the vocabulary", 40, 4, good},
        {"negative token", 40, -1, good}, {"one logit short", 40, 0, {0.5F, 1.0F, -2.0F}},
        {"a NaN logit", 40, 0, nan},      {"an infinite logit", 40, 0, infinite},
    };
    // The refusal carries the family's model name and the plural of its unit. It is the same text
    // whichever condition failed, which is why one string serves all the rows.
    const struct {
        std::string model;
        std::string unit;
        std::string refusal;
    } families[] = {
        {"V4.1", "block", "the V4.1 generation step returned incomplete blocks, token, or logits"},
        {"V4", "layer", "the V4 generation step returned incomplete layers, token, or logits"},
    };
    for (const auto& family : families) {
        for (const auto& c : refused) {
            SCOPED_TRACE(family.model + ": " + c.name);
            try {
                checkGenerationStep(family.model, family.unit, c.units, 40, 4, c.token, c.logits);
                // Reached only when nothing was thrown; without it a bad step that was accepted
                // would pass unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const RunError& error) {
                EXPECT_EQ(error.errorCase(), RunError::Case(RunError::ArtifactNotReady{family.refusal}));
            }
        }
    }
}

}  // namespace
}  // namespace corvane
