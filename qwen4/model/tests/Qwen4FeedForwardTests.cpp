#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/tests/Qwen4ModelFixture.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/random/Random.hpp"

namespace corvane {
namespace {

using tensor::array;

TEST(Qwen4ExpertMajorRuns, CutsTheAscendingExpertsIntoRunsOfK) {
    EXPECT_EQ(qwen4ExpertMajorRuns({{7, 3}, {3, 9}, {7, 9}}, 2), (ExpertRuns{{3, 7}, {9}}));
}

struct RunCutCase {
    const char* name;
    std::optional<std::size_t> maxPairs;
    std::vector<std::vector<std::int64_t>> experts;
};

void PrintTo(const RunCutCase& c, std::ostream* out) { *out << c.name; }

class Qwen4ExpertMajorRunCuts : public ::testing::TestWithParam<RunCutCase> {};

// Experts 3 and 7 have three pairs each, 9 two: a pair cap closes a run before an expert that
// would pass it, and an expert past the cap alone still makes a run of its own.
TEST_P(Qwen4ExpertMajorRunCuts, ClosesARunAtKExpertsOrBeforeTheCapIsPassed) {
    EXPECT_EQ(qwen4ExpertMajorRuns({{7, 3}, {3, 9}, {7, 9}, {3, 7}}, 2, GetParam().maxPairs), GetParam().experts);
}

INSTANTIATE_TEST_SUITE_P(Caps, Qwen4ExpertMajorRunCuts,
                         ::testing::Values(RunCutCase{"none", std::nullopt, {{3, 7}, {9}}},
                                           RunCutCase{"twoExpertsFit", 6, {{3, 7}, {9}}},
                                           RunCutCase{"laterExpertsFit", 5, {{3}, {7, 9}}},
                                           RunCutCase{"oneExpertFits", 4, {{3}, {7}, {9}}},
                                           RunCutCase{"belowOneExpert", 2, {{3}, {7}, {9}}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ScheduleCase {
    const char* name;
    std::int64_t positions;
    tensor::Dtype activations = tensor::float32;
};

void PrintTo(const ScheduleCase& c, std::ostream* out) { *out << c.name; }

class Qwen4FeedForwardSchedules : public ::testing::TestWithParam<ScheduleCase> {};

// Token-major, expert-major (several chunks when the pairs pass 256) and resident experts give the
// same outputs, routing and bytes: the array expression over streamed tiles and the routed step
// over resident ones round alike, in float32 and in bfloat16.
TEST_P(Qwen4FeedForwardSchedules, EveryOrderGivesTheSameOutputBytes) {
    const auto variant = qwen4testing::modelVariants().front();
    auto container = Qwen4Container::load(qwen4testing::modelContainer(variant).string());
    const array x =
        tensor::astype(tensor::random::uniform(array(-2.0f), array(2.0f), {static_cast<int>(GetParam().positions), 512},
                                               tensor::float32, tensor::random::key(5)),
                       GetParam().activations);
    std::vector<std::vector<double>> outputs;
    std::vector<std::vector<std::vector<std::int64_t>>> routing;
    for (const auto& [schedule, residency] :
         {std::pair{Qwen4ExpertSchedule::tokenMajor, Qwen4Residency::none},
          std::pair{Qwen4ExpertSchedule::expertMajor, Qwen4Residency::none},
          std::pair{Qwen4ExpertSchedule::expertMajor, Qwen4Residency::everything}}) {
        Qwen4ModelOptions options;
        options.expertSchedule = schedule;
        options.residency = residency;
        options.activationDType = GetParam().activations;
        Qwen4Model model(container, options);
        const Qwen4LayerSpec layer = model.plan().layers.at(0);
        const Qwen4LayerWeights weights = model.layerWeights(0, layer);
        const Qwen4FeedForwardOutput out = model.feedForward(x, weights, 0);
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
                                           ScheduleCase{"chunkedRuns", 300},
                                           ScheduleCase{"severalPositionsBFloat16", 7, tensor::bfloat16},
                                           ScheduleCase{"chunkedRunsBFloat16", 300, tensor::bfloat16}),
                         [](const auto& info) { return std::string(info.param.name); });

// A scripted device holds the first chosen expert's three tiles back until every other tile of the
// position has landed, so that expert is computed last while it was asked for first. Routing and
// output bytes equal the in-order product over the resident stacks.
TEST(Qwen4FeedForwardCompletionOrder, LateTilesGiveTheInOrderRoutingAndOutputBytes) {
    const auto variant = qwen4testing::modelVariants().front();
    auto container = Qwen4Container::load(qwen4testing::modelContainer(variant).string());
    const array x =
        tensor::random::uniform(array(-2.0f), array(2.0f), {1, 512}, tensor::float32, tensor::random::key(11));
    Qwen4ModelOptions options;
    options.activationDType = tensor::float32;
    options.residency = Qwen4Residency::everything;
    Qwen4Model inOrder(container, options);
    const Qwen4LayerWeights weights = inOrder.layerWeights(0, inOrder.plan().layers.at(0));
    const Qwen4FeedForwardOutput expected = inOrder.feedForward(x, weights, 0);
    ASSERT_EQ(expected.selection.ids.size(), 1u);
    const std::vector<std::int64_t>& chosen = expected.selection.ids.front();
    ASSERT_GE(chosen.size(), 2u);

    // The routed step submits the gate tiles of the chosen experts in choice order, then their up
    // tiles, then their down tiles: starts 0, k and 2k are the planted expert's.
    const auto k = chosen.size();
    testing::ReadScript script;
    script.late = {0, k, 2 * k};
    script.lateBy = std::chrono::milliseconds(150);
    const auto record = std::make_shared<testing::ScriptedReadDevice::Record>();
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 32 << 20;
    configuration.queueDepth = static_cast<std::int64_t>(3 * chosen.size());
    const auto reads = std::make_shared<Qwen4WeightReads>(
        container,
        std::make_shared<ReadPipeline>(configuration, std::make_unique<testing::ScriptedReadDevice>(script, record)));
    const auto store = Qwen4ExpertStore::make(reads, false);
    const Qwen4FeedForwardInput input{weights.router,
                                      weights.shared,
                                      0,
                                      container->config().expertsPerToken,
                                      container->behaviour().routerArithmetic,
                                      Qwen4ExpertSchedule::tokenMajor};
    Qwen4ExpertTiles tiles(store);
    RoutedExpertStep step;
    Qwen4RoutedStep half;
    const Qwen4FeedForwardOutput out = qwen4FeedForward(x, input, *store, {tiles, step, half});

    EXPECT_EQ(out.selection.ids, expected.selection.ids);
    const std::vector<double> got = qwen4testing::hostDoubles(out.output);
    const std::vector<double> want = qwen4testing::hostDoubles(expected.output);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
    // The planted tiles did land after all the others.
    const std::vector<std::uint64_t> completed = record->completed();
    const std::vector<std::uint64_t> started = record->started();
    ASSERT_EQ(completed.size(), 3 * chosen.size());
    const std::set<std::uint64_t> planted{started.at(0), started.at(k), started.at(2 * k)};
    for (std::size_t i = 0; i + 3 < completed.size(); ++i) {
        EXPECT_EQ(planted.count(completed[i]), 0u) << i;
    }
}

// Rows narrower than the tiles' input are refused before any product (instead of being read past
// their end), on one position as in runs of a streamed block, which holds no read after.
TEST(Qwen4RoutedStep, RowsNarrowerThanTheTilesInputAreRefused) {
    const auto variant = qwen4testing::modelVariants().front();
    auto container = Qwen4Container::load(qwen4testing::modelContainer(variant).string());
    Qwen4ModelOptions options;
    options.activationDType = tensor::float32;
    options.residency = Qwen4Residency::everything;
    Qwen4Model resident(container, options);
    const Qwen4LayerWeights weights = resident.layerWeights(0, resident.plan().layers.at(0));
    const std::int64_t k = container->config().expertsPerToken;
    for (const bool inRuns : {false, true}) {
        SCOPED_TRACE(inRuns ? "in runs" : "one position");
        const int positions = inRuns ? 6 : 1;
        const array x = tensor::random::uniform(array(-2.0f), array(2.0f), {positions, 512}, tensor::float32,
                                                tensor::random::key(3));
        const Qwen4Router::Selection selection =
            Qwen4Router::route(x, weights.router, k, container->behaviour().routerArithmetic);
        const array narrow = tensor::contiguous(tensor::slice(x, {0, 0}, {positions, 256}));
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = 32 << 20;
        configuration.queueDepth = 4;
        const auto reads = std::make_shared<Qwen4WeightReads>(
            container,
            std::make_shared<ReadPipeline>(
                configuration, std::make_unique<testing::ScriptedReadDevice>(
                                   testing::ReadScript{}, std::make_shared<testing::ScriptedReadDevice::Record>())));
        const auto store = Qwen4ExpertStore::make(reads, false);
        Qwen4ExpertTiles tiles(store);
        RoutedExpertStep step;
        Qwen4RoutedStep half;
        const std::string failure = qwen4testing::failureText([&] {
            if (inRuns) {
                (void)half.finishInRuns(tiles, 0, narrow, selection, qwen4ExpertMajorRuns(selection.ids, k), false);
            } else {
                half.begin(step, tiles, 0, selection);
                (void)half.finish(step, tiles, 0, narrow, selection);
            }
        });
        EXPECT_NE(
            failure.find("layer 0's expert projections do not chain over x [" + std::to_string(positions) + ", 256]"),
            std::string::npos)
            << failure;
        if (inRuns) {
            EXPECT_EQ(tiles.pendingReads(), 0u);
        }
        tiles.dropPending();
    }
}

// A streamed pass of many positions over a scripted device: the routed half's runs over the
// experts' tiles, each run's reads with the next run's behind them.
class Qwen4StreamedRuns : public ::testing::Test {
protected:
    void SetUp() override {
        const auto variant = qwen4testing::modelVariants().front();
        container = Qwen4Container::load(qwen4testing::modelContainer(variant).string());
        x = tensor::random::uniform(array(-2.0f), array(2.0f), {96, 512}, tensor::float32, tensor::random::key(17));
        Qwen4ModelOptions options;
        options.activationDType = tensor::float32;
        options.residency = Qwen4Residency::everything;
        resident = std::make_unique<Qwen4Model>(container, options);
        weights = std::make_unique<Qwen4LayerWeights>(resident->layerWeights(0, resident->plan().layers.at(0)));
    }

    Qwen4FeedForwardOutput streamedPass(const testing::ReadScript& script, Qwen4ExpertTiles*& seen) {
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = 32 << 20;
        configuration.queueDepth = 4;
        const auto reads = std::make_shared<Qwen4WeightReads>(
            container, std::make_shared<ReadPipeline>(configuration,
                                                      std::make_unique<testing::ScriptedReadDevice>(script, record)));
        store = Qwen4ExpertStore::make(reads, false);
        const Qwen4FeedForwardInput input{weights->router,
                                          weights->shared,
                                          0,
                                          container->config().expertsPerToken,
                                          container->behaviour().routerArithmetic,
                                          Qwen4ExpertSchedule::expertMajor};
        tiles = std::make_unique<Qwen4ExpertTiles>(store);
        seen = tiles.get();
        return qwen4FeedForward(x, input, *store, {*tiles, step, half});
    }

    std::shared_ptr<const Qwen4Container> container;
    array x = array(0.0f);
    std::unique_ptr<Qwen4Model> resident;
    std::unique_ptr<Qwen4LayerWeights> weights;
    std::shared_ptr<testing::ScriptedReadDevice::Record> record =
        std::make_shared<testing::ScriptedReadDevice::Record>();
    std::shared_ptr<Qwen4ExpertStore> store;
    std::unique_ptr<Qwen4ExpertTiles> tiles;
    RoutedExpertStep step;
    Qwen4RoutedStep half;
};

// Tiles landing in reverse order within every window give the routing and the output bytes of the
// resident experts, and every chosen expert's three tiles are read once.
TEST_F(Qwen4StreamedRuns, ReversedLandingGivesTheResidentBytesReadingEachTileOnce) {
    const Qwen4FeedForwardOutput expected = resident->feedForward(x, *weights, 0);
    testing::ReadScript script;
    script.order = testing::ReadScript::Order::reversed;
    Qwen4ExpertTiles* used = nullptr;
    const Qwen4FeedForwardOutput out = streamedPass(script, used);
    EXPECT_EQ(out.selection.ids, expected.selection.ids);
    const std::vector<double> got = qwen4testing::hostDoubles(out.output);
    const std::vector<double> want = qwen4testing::hostDoubles(expected.output);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
    std::set<std::int64_t> chosen;
    for (const auto& row : expected.selection.ids) chosen.insert(row.begin(), row.end());
    const std::size_t runs =
        qwen4ExpertMajorRuns(expected.selection.ids, container->config().expertsPerToken, qwen4StreamedRunPairs).size();
    ASSERT_GT(runs, 1u);
    EXPECT_EQ(record->started().size(), 3 * chosen.size());
    EXPECT_EQ(used->pendingReads(), 0u);
}

// A read of the second run fails while the first run is computed: the pass ends with the read's
// error and gives back every read it still held.
TEST_F(Qwen4StreamedRuns, AFailedReadOfTheNextRunEndsThePassHoldingNoRead) {
    const Qwen4FeedForwardOutput expected = resident->feedForward(x, *weights, 0);
    const std::size_t firstRun =
        qwen4ExpertMajorRuns(expected.selection.ids, container->config().expertsPerToken, qwen4StreamedRunPairs)
            .front()
            .size();
    testing::ReadScript script;
    script.failures = {{3 * firstRun + 1, EIO}};
    Qwen4ExpertTiles* used = nullptr;
    EXPECT_NE(qwen4testing::failureText([&] { (void)streamedPass(script, used); }), "no failure");
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->pendingReads(), 0u);
}

}  // namespace
}  // namespace corvane
