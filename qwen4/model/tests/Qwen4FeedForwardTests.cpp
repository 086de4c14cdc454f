#include <cstring>

#include <gtest/gtest.h>

#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/tests/Qwen4ModelFixture.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/random/Random.hpp"

namespace corvane {
namespace {

using tensor::array;

TEST(Qwen4ExpertMajorRuns, CutsTheAscendingExpertsIntoRunsOfKAndListsPairsExpertByExpert) {
    const std::vector<Qwen4ExpertMajorRun> runs = qwen4ExpertMajorRuns({{7, 3}, {3, 9}, {7, 9}}, 2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].experts, (std::vector<std::int64_t>{3, 7}));
    EXPECT_EQ(runs[0].pairs, (std::vector<std::int64_t>{1, 2, 0, 4}));
    EXPECT_EQ(runs[1].experts, (std::vector<std::int64_t>{9}));
    EXPECT_EQ(runs[1].pairs, (std::vector<std::int64_t>{3, 5}));
}

struct ScheduleCase {
    const char* name;
    std::int64_t positions;
};

class Qwen4FeedForwardSchedules : public ::testing::TestWithParam<ScheduleCase> {};

// Token-major, expert-major (several chunks when the pairs pass 256) and resident experts give the
// same outputs, routing and bytes.
TEST_P(Qwen4FeedForwardSchedules, EveryOrderGivesTheSameOutputBytes) {
    const auto variant = qwen4testing::modelVariants().front();
    auto container = Qwen4Container::load(qwen4testing::modelContainer(variant).string());
    const array x = tensor::random::uniform(array(-2.0f), array(2.0f), {static_cast<int>(GetParam().positions), 512},
                                            tensor::float32, tensor::random::key(5));
    std::vector<std::vector<double>> outputs;
    std::vector<std::vector<std::vector<std::int64_t>>> routing;
    for (const auto& [schedule, residency] :
         {std::pair{Qwen4ExpertSchedule::tokenMajor, Qwen4Residency::none},
          std::pair{Qwen4ExpertSchedule::expertMajor, Qwen4Residency::none},
          std::pair{Qwen4ExpertSchedule::expertMajor, Qwen4Residency::everything}}) {
        Qwen4ModelOptions options;
        options.expertSchedule = schedule;
        options.residency = residency;
        options.activationDType = tensor::float32;
        Qwen4Model model(container, options);
        const Qwen4LayerSpec layer = model.plan().layers.at(0);
        const Qwen4LayerWeights weights = model.layerWeights(0, layer);
        const Qwen4FeedForwardOutput out = model.feedForward(x, weights, "layer00");
        outputs.push_back(qwen4testing::hostDoubles(out.output));
        routing.push_back(out.selection.ids);
    }
    for (std::size_t i = 1; i < outputs.size(); ++i) {
        EXPECT_EQ(routing[i], routing[0]) << i;
        ASSERT_EQ(outputs[i].size(), outputs[0].size());
        EXPECT_EQ(std::memcmp(outputs[i].data(), outputs[0].data(), outputs[0].size() * sizeof(double)), 0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, Qwen4FeedForwardSchedules,
                         ::testing::Values(ScheduleCase{"onePosition", 1}, ScheduleCase{"severalPositions", 7},
                                           ScheduleCase{"chunkedRuns", 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
