// The pipelined backend's tiles as the one-token step takes them: twenty experts a dispatch, two to
// a container tile, their reads completing in planted orders (reversed, interleaved, one very late
// read); the grouped products over the tiles in place give the rows of reads landing in order bit
// for bit, and the float64 products of the tiles' bytes; every read is given back. With the layer's
// other reads queued behind a projection's, its landed groups stay whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>
#include <random>
#include <thread>

#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "experts/step/GroupedExpertProducts.hpp"
#include "experts/testing/ExpertReference.hpp"
#include "experts/testing/SyntheticExpertUnit.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane {
namespace {

using ::corvane::testing::ReadScript;
using ::corvane::testing::ScriptedReadDevice;

constexpr std::int64_t dispatchExperts = 20;

struct TilesUnit {
    TemporaryFolder folder{"corvane-pipelined-tiles-"};
    std::shared_ptr<const RoutedExpertContainers> containers;
    explicit TilesUnit(const testing::SyntheticExpertUnitOptions& options = oneProjection()) {
        (void)testing::writeSyntheticExpertUnit(folder.path(), options);
        containers = std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(folder.path()));
    }
    static testing::SyntheticExpertUnitOptions oneProjection() {
        testing::SyntheticExpertUnitOptions options;
        options.projections = {ExpertProjection::w1};
        options.experts = 24;
        options.expertsPerTile = 2;
        options.repeatedSlots = 2;
        return options;
    }
};

const TilesUnit& tilesUnit() {
    static const TilesUnit unit;
    return unit;
}

// Two tokens of ten experts each: twenty distinct experts, some sharing a tile.
const std::vector<std::int64_t> requested{3, 17, 0, 22, 9, 14, 5, 11, 20, 1, 7, 19, 2, 13, 23, 8, 16, 4, 10, 21};

std::vector<float> tokenRows(std::int64_t inFeatures) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> rows(static_cast<std::size_t>(2 * inFeatures));
    for (float& v : rows) v = value(random);
    return rows;
}

struct TilesRun {
    std::vector<float> rows;  // [20, rowsPerExpert]: expert i of the request times token i / 10
    ReadPipelineCounters counters;
    std::int64_t held = 0;
    std::int64_t dispatches = 0;  // w1's landed groups
};

// The request's w1 rows through a pipeline of the script's device at `depth` over `unit`, with the
// reads of the `prefetched` projections submitted first (the others' products run after w1's, so
// that none of their reads is left).
TilesRun gatherW1(const TilesUnit& unit, const ReadScript& script, std::int64_t depth = dispatchExperts,
                  const std::vector<ExpertProjection>& prefetched = {ExpertProjection::w1}) {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 16 << 20;
    configuration.queueDepth = depth;
    auto pipeline = std::make_shared<ReadPipeline>(configuration, std::make_unique<ScriptedReadDevice>(script));
    PipelinedRoutedExpertBackend::Configuration c;
    c.tilesPerDispatch = dispatchExperts;
    PipelinedRoutedExpertBackend backend(pipeline, {unit.containers}, c);
    const ExpertTileFormat format = backend.tileFormat(0, ExpertProjection::w1);
    const std::vector<float> x = tokenRows(format.inFeatures);
    TilesRun run;
    backend.prefetchTiles(0, prefetched, requested);
    GroupedExpertProducts products;
    std::vector<float> drained;
    for (const ExpertProjection projection : prefetched) {
        std::vector<float>& out = projection == ExpertProjection::w1 ? run.rows : drained;
        out.assign(requested.size() * static_cast<std::size_t>(format.outFeaturesPerExpert()), -1.0f);
        std::vector<GroupedExpertProducts::Use> uses;
        for (std::size_t e = 0; e < requested.size(); ++e) {
            uses.push_back(
                {e, static_cast<std::int32_t>(e / 10), out.data() + e * static_cast<std::size_t>(format.rowsPerTile)});
        }
        products.run(backend, 0, projection, requested, backend.tileFormat(0, projection), x.data(), 2, uses);
        if (projection == ExpertProjection::w1) run.dispatches = backend.counts().dispatches;
    }
    run.held = backend.heldTileCount();
    run.counters = pipeline->counters();
    return run;
}

TilesRun runThrough(const ReadScript& script) { return gatherW1(tilesUnit(), script); }

// A planted landing order and its name.
struct LandingOrder {
    ReadScript script;
    const char* name;
};
void PrintTo(const LandingOrder& c, std::ostream* out) { *out << c.name; }

using testing::plantedReadOrder;

class PipelinedExpertTiles : public ::testing::TestWithParam<LandingOrder> {};

TEST_P(PipelinedExpertTiles, GiveTheRowsOfReadsInOrderAndTheFloat64Products) {
    const TilesRun expected = runThrough(ReadScript{});
    const TilesRun got = runThrough(GetParam().script);
    ASSERT_EQ(got.rows.size(), expected.rows.size());
    EXPECT_EQ(got.rows, expected.rows);
    EXPECT_EQ(got.counters.failed, 0u);
    EXPECT_EQ(got.counters.heldBytes, 0);
    EXPECT_EQ(got.held, 0);

    const RoutedExpertContainers::Entry& entry = tilesUnit().containers->container(0, ExpertProjection::w1);
    const std::vector<float> x = tokenRows(entry.inFeatures());
    // Token t choosing every expert of its half of the request.
    ExpertSelection selection(2);
    for (std::size_t e = 0; e < requested.size(); ++e) selection[e / 10].push_back(requested[e]);
    const testing::ReferenceProjection reference = testing::referenceProjection(
        {x.begin(), x.end()}, entry, selection, [&](std::int64_t tile) { return testing::readHostTile(entry, tile); });
    ASSERT_EQ(reference.values.size(), got.rows.size());
    for (std::size_t i = 0; i < got.rows.size(); ++i) {
        EXPECT_NEAR(got.rows[i], reference.values[i], 1e-4 * reference.magnitudes[i] + 1e-30) << "value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwentyExpertsADispatch, PipelinedExpertTiles,
    ::testing::Values(LandingOrder{plantedReadOrder(ReadScript::Order::reversed, 20), "Reversed"},
                      LandingOrder{plantedReadOrder(ReadScript::Order::interleaved, 8), "Interleaved"},
                      LandingOrder{plantedReadOrder(ReadScript::Order::asStarted, 1, {3}), "OneVeryLateRead"}),
    [](const ::testing::TestParamInfo<LandingOrder>& info) { return std::string(info.param.name); });

// The same twenty experts' w1 tiles landing one at a time some milliseconds apart: with the
// layer's w3 reads queued behind them the landed groups stay whole (two calls), where w1's reads
// alone halve down to single reads; the rows are the same bits either way.
TilesRun pacedW1(const std::vector<ExpertProjection>& prefetched) {
    static const TilesUnit twoProjections([] {
        testing::SyntheticExpertUnitOptions options = TilesUnit::oneProjection();
        options.projections = {ExpertProjection::w1, ExpertProjection::w3};
        return options;
    }());
    ReadScript script = plantedReadOrder(ReadScript::Order::asStarted, 1);
    script.onStart = [](std::uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(4)); };
    TilesRun run = gatherW1(twoProjections, script, 1, prefetched);
    EXPECT_EQ(run.held, 0);
    EXPECT_EQ(run.counters.heldBytes, 0);
    return run;
}

TEST(PipelinedExpertTiles, AProjectionWithTheLayersOtherReadsBehindItKeepsWholeGroups) {
    const TilesRun alone = pacedW1({ExpertProjection::w1});
    const TilesRun behind = pacedW1({ExpertProjection::w1, ExpertProjection::w3});
    EXPECT_GE(alone.dispatches, 3);
    EXPECT_LE(behind.dispatches, 2);
    EXPECT_EQ(behind.rows, alone.rows);
}

}  // namespace
}  // namespace corvane
