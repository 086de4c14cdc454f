#include <gtest/gtest.h>

#include <ostream>

#include "kimi-k3/runner/K3RunEngine.hpp"

namespace corvane {
namespace {

struct StopCase {
    std::string name;
    std::int64_t vocabSize = 0;
    std::int64_t token = 0;
    bool ends = false;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class K3StopRule : public ::testing::TestWithParam<StopCase> {};

TEST_P(K3StopRule, FramingTokensEndOnlyTheFlagshipVocabulary) {
    EXPECT_EQ(k3EndsReply(GetParam().vocabSize, GetParam().token), GetParam().ends);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, K3StopRule,
    ::testing::Values(StopCase{"First", 163840, 163585, true}, StopCase{"Second", 163840, 163586, true},
                      StopCase{"Fourth", 163840, 163588, true}, StopCase{"ThirdDoesNotStop", 163840, 163587, false},
                      StopCase{"OrdinaryToken", 163840, 100, false}, StopCase{"OtherVocabulary", 163841, 163585, false},
                      StopCase{"SmallVocabulary", 64, 163586, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
