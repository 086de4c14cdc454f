// The prompt pass a V4.1 run's progress report belongs to.
#include <gtest/gtest.h>

#include <limits>

#include "deepseek-v41/runner/DeepSeekV41RunProgress.hpp"

namespace corvane {
namespace {

TEST(V41RunProgress, ThePromptPassNeverPassesTheTotal) {
    EXPECT_FALSE(currentV41PromptPass(0, 0).has_value());
    EXPECT_EQ(currentV41PromptPass(0, 3), (RunPromptPassProgress{1, 3}));
    EXPECT_EQ(currentV41PromptPass(2, 3), (RunPromptPassProgress{3, 3}));
    EXPECT_EQ(currentV41PromptPass(3, 3), (RunPromptPassProgress{3, 3}));
    EXPECT_EQ(currentV41PromptPass(std::numeric_limits<std::int64_t>::max(), 3), (RunPromptPassProgress{3, 3}));
}

}  // namespace
}  // namespace corvane
