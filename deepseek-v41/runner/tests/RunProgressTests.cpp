// The checks behind a V4.1 run's progress reports.
#include <gtest/gtest.h>

#include <limits>

#include "deepseek-v41/runner/DeepSeekV41RunProgress.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

TEST(V41RunProgress, OnlyPossibleBlockReportsPass) {
    EXPECT_FALSE(isPossibleV41BlockProgress(0, 40));
    EXPECT_FALSE(isPossibleV41BlockProgress(41, 40));
    EXPECT_FALSE(isPossibleV41BlockProgress(1, 0));
    EXPECT_TRUE(isPossibleV41BlockProgress(1, 40));
    EXPECT_TRUE(isPossibleV41BlockProgress(40, 40));
}

TEST(V41RunProgress, ThePromptPassNeverPassesTheTotal) {
    EXPECT_FALSE(currentV41PromptPass(0, 0).has_value());
    EXPECT_EQ(currentV41PromptPass(0, 3), (RunPromptPassProgress{1, 3}));
    EXPECT_EQ(currentV41PromptPass(2, 3), (RunPromptPassProgress{3, 3}));
    EXPECT_EQ(currentV41PromptPass(3, 3), (RunPromptPassProgress{3, 3}));
    EXPECT_EQ(currentV41PromptPass(std::numeric_limits<std::int64_t>::max(), 3), (RunPromptPassProgress{3, 3}));
}

TEST(V41RunProgress, AStepMustComeBackWhole) {
    const std::vector<float> good{0.5F, 1.0F, -2.0F, 0.0F};
    EXPECT_NO_THROW(checkV41GenerationStep(40, 40, 4, 3, good));
    std::vector<float> nan = good;
    nan[2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> infinite = good;
    infinite[0] = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::int64_t blocks;
        std::int64_t token;
        std::vector<float> logits;
    } refused[] = {
        {"a block short", 39, 3, good},   {"token past the vocabulary", 40, 4, good},
        {"negative token", 40, -1, good}, {"one logit short", 40, 0, {0.5F, 1.0F, -2.0F}},
        {"a NaN logit", 40, 0, nan},      {"an infinite logit", 40, 0, infinite},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            checkV41GenerationStep(c.blocks, 40, 4, c.token, c.logits);
            ADD_FAILURE() << "accepted";
        } catch (const RunError& error) {
            EXPECT_EQ(error.errorCase(), RunError::Case(RunError::ArtifactNotReady{
                                             "the V4.1 generation step returned incomplete blocks, token, or logits"}));
        }
    }
}

}  // namespace
}  // namespace corvane
