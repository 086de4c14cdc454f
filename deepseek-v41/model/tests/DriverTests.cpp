// The model driver over the seeded unit artifact: construction refusals, how prefill, extension
// and decode cut ids into passes and record them, the position limits, the greedy choice, and a
// failed pass leaving its state unusable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "deepseek-v41/model/tests/V41ModelFixture.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;

struct Shared {
    std::shared_ptr<DeepSeekV41WeightSource> artifact = unitWeightSource();
    std::unique_ptr<DeepSeekV41Model> model = makeUnitModel(artifact);
};

Shared& shared() {
    static Shared value;
    return value;
}

TEST(V41ModelDriver, PrefillThenDecodeAdvancesTheState) {
    DeepSeekV41Model& model = *shared().model;
    const auto ids = promptIDs(5, unitConfig().vocabularySize);
    auto [step, state] = model.prefill(ids, 20, std::nullopt);
    EXPECT_EQ(step.completedBlocks, unitConfig().numberOfLayers);
    EXPECT_EQ(static_cast<std::int64_t>(step.logits.size()), unitConfig().vocabularySize);
    EXPECT_EQ(step.greedyTokenID, DeepSeekV41Model::chooseGreedy(step.logits));
    EXPECT_EQ(state.nextPosition, 5);
    EXPECT_EQ(state.consumedTokenIDs, ids);
    const DeepSeekV41Step next = model.decode(step.greedyTokenID, state);
    EXPECT_EQ(state.nextPosition, 6);
    EXPECT_EQ(static_cast<std::int64_t>(next.logits.size()), unitConfig().vocabularySize);
}

}  // namespace
}  // namespace corvane
