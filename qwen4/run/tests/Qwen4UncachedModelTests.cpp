/*
 * Runs one short greedy generation twice per arrangement, first through the page cache and then
 * around it, and compares the logits of every step. Each run loads its own container and builds
 * its own model, so the read setting of one does not reach the other. The pipeline's counters then
 * show that each run really took its intended route, without which equal logits would prove
 * little.
 */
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

// The model's reads around the page cache hand it the same bytes: its logits are bit for bit those
// of page-cache reads, and the pipeline says which route served its reads.
TEST_P(Qwen4UncachedModelTest, LogitsAreTheSameBitForBit) {
    const UncachedArrangement& arrangement = GetParam();
    // Indexed by the bool uncached: 0 holds the page-cache run and 1 the uncached one.
    std::vector<std::vector<float>> logits[2];
    ReadPipelineCounters routes;
    for (const bool uncached : {false, true}) {
        const auto container = Qwen4Container::load(qwen4runtesting::generatedTree().string());
        // Set before the model is built, so that reads made while it loads take the chosen route
        // too.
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
            // The greedy id is fed back, so a difference in one step could also change the input
            // of the next. One prefill and two decodes give three sets of logits.
            step = model.decode(step.greedyTokenID, state);
            logits[uncached].push_back(step.logits);
        }
        const ReadPipelineCounters counters = model.readPipeline()->counters();
        if (uncached) {
            routes = counters;
        } else {
            EXPECT_EQ(counters.directBytes + counters.cacheDroppedBytes, 0u);
            EXPECT_GT(counters.cachedBytes, 0u);
        }
    }
    ASSERT_EQ(logits[0].size(), logits[1].size());
    for (std::size_t i = 0; i < logits[0].size(); ++i) {
        ASSERT_EQ(logits[0][i].size(), logits[1][i].size());
        // Compares bytes, not float values: 0.0 and -0.0 would count as different, and equal NaN
        // patterns as the same.
        EXPECT_EQ(std::memcmp(logits[0][i].data(), logits[1][i].data(), logits[0][i].size() * sizeof(float)), 0)
            << "step " << i;
    }
    // Uncached reads may be served directly or through the cache with the pages dropped
    // afterwards, so the sum of both is tested.
    EXPECT_GT(routes.directBytes + routes.cacheDroppedBytes, 0u);
    EXPECT_EQ(routes.cachedBytes, 0u);
    // Streamed tiles, or every tile once when the experts are resident.
    EXPECT_GT(routes.kind(ReadKind::expert).bytesLanded, 0u);
}

// The arrangement's name becomes part of the test's name, so it must be unique and made of
// characters that googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Arrangements, Qwen4UncachedModelTest,
                         ::testing::Values(UncachedArrangement{"floorWithoutReadAhead", Qwen4Residency::none, 0, 1},
                                           UncachedArrangement{"floorReadingAhead", Qwen4Residency::none, 1 << 20, 2},
                                           UncachedArrangement{"everything", Qwen4Residency::everything, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
