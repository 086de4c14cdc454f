#include <gtest/gtest.h>

#include <cstring>

#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"

namespace corvane {
namespace {

struct UncachedArrangement {
    const char* name;
    Qwen4Residency residency;
    std::uint64_t readAheadBytes;
    std::int64_t headWindowTiles;
};

class Qwen4UncachedModelTest : public ::testing::TestWithParam<UncachedArrangement> {};

// The runner's container, stream and tile-pool reads around the page cache hand the model the same
// bytes: its logits are bit for bit those of page-cache reads, and the container counted its reads.
TEST_P(Qwen4UncachedModelTest, LogitsAreTheSameBitForBit) {
    const UncachedArrangement& arrangement = GetParam();
    std::vector<std::vector<float>> logits[2];
    UncachedRouteCounts denseRoutes;
    std::optional<UncachedRouteCounts> expertRoutes;
    for (const bool uncached : {false, true}) {
        const auto container = Qwen4Container::load(qwen4runtesting::generatedTree().string());
        container->setUncachedReads(uncached);
        Qwen4ModelOptions options;
        options.activationDType = tensor::float32;
        options.residency = arrangement.residency;
        options.streamSchedule = Qwen4StreamSchedule{arrangement.readAheadBytes, arrangement.headWindowTiles};
        Qwen4Model model(container, options);
        Qwen4ModelState state = model.makeState();
        Qwen4Step step = model.prefill({3, 4, 5, 6, 7}, state);
        logits[uncached].push_back(step.logits);
        for (int i = 0; i < 2; ++i) {
            step = model.decode(step.greedyTokenID, state);
            logits[uncached].push_back(step.logits);
        }
        if (uncached) {
            denseRoutes = container->uncachedRoutes();
            expertRoutes = model.experts().uncachedRoutes();
        } else {
            EXPECT_EQ(container->uncachedRoutes(), UncachedRouteCounts{});
        }
    }
    ASSERT_EQ(logits[0].size(), logits[1].size());
    for (std::size_t i = 0; i < logits[0].size(); ++i) {
        ASSERT_EQ(logits[0][i].size(), logits[1][i].size());
        EXPECT_EQ(std::memcmp(logits[0][i].data(), logits[1][i].data(), logits[0][i].size() * sizeof(float)), 0)
            << "step " << i;
    }
    EXPECT_GT(denseRoutes.directBytes + denseRoutes.cacheDroppedBytes, 0u);
    // Streamed tiles through the pool, or every tile once when the experts are resident.
    ASSERT_TRUE(expertRoutes.has_value());
    EXPECT_GT(expertRoutes->directBytes + expertRoutes->cacheDroppedBytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Arrangements, Qwen4UncachedModelTest,
                         ::testing::Values(UncachedArrangement{"floorWithoutReadAhead", Qwen4Residency::none, 0, 1},
                                           UncachedArrangement{"floorReadingAhead", Qwen4Residency::none, 1 << 20, 2},
                                           UncachedArrangement{"everything", Qwen4Residency::everything, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
