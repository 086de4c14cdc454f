/*
 * Checks tile scheduling and the expert gather on small random tiles held in memory. An entry
 * lists which expert ids sit in which tile, a selection names ids per token and slot, and the
 * gather asks a tile source for the tiles the schedule picked. The same random bytes feed a
 * separate reference and the packed weights, so results are judged in two ways: within a rounding
 * tolerance against the reference, and bit for bit between ways of grouping the tiles. Recorded
 * tile requests show which tiles were asked for and in what order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <ostream>
#include <random>

#include "experts/gather/TileSchedule.hpp"
#include "experts/testing/ArrayValues.hpp"
#include "experts/testing/ExpertGather.hpp"
#include "experts/testing/ExpertReference.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

// std::get throws std::bad_variant_access for another error case, so a wrong kind of refusal ends
// the test instead of giving a text to compare.
std::string gatherConfiguration(const TinyK3Error& error) {
    return std::get<TinyK3Error::Configuration>(error.errorCase()).detail;
}

// An entry whose tiles live only in memory: the layout is never read by the schedule or the gather.
RoutedExpertContainers::Entry memoryEntry(std::vector<std::vector<std::int64_t>> tiles, std::int64_t rows = 8,
                                          std::int64_t in = 64) {
    const auto layout = QuantizedTileContainer::validateGeometry(TileGeometry(128, 4096, 32, 4, TileQuantMode::mxfp4),
                                                                 static_cast<std::int64_t>(tiles.size()), 1,
                                                                 TileContentKind::syntheticDeterministic, std::nullopt);
    // The first tile sets the experts-per-tile count for the whole entry, so the tiles passed in
    // need equal lengths; an empty list gives 0. The count is taken before the list is moved into
    // the entry.
    const auto perTile = tiles.empty() ? 0 : static_cast<std::int64_t>(tiles.front().size());
    // Layer 5 and w3 come back in the refusal texts the tests expect, as in "expert 7 is in no
    // tile of layer 5 w3".
    return {5, ExpertProjection::w3, "/memory", layout, perTile, rows, in, std::move(tiles)};
}

// Random tiles for an entry, as bytes for the reference and as weights for the gather.
struct MemoryTiles {
    // Both lists follow the order of the entry's tiles, so tile t is the same tile to the
    // reference and to the gather. `requested` only grows, so a test that runs several gathers and
    // checks it has to clear it between runs.
    std::vector<testing::HostTile> bytes;
    std::vector<MXFP4Weights> weights;
    std::vector<std::int64_t> requested;

    MemoryTiles(const RoutedExpertContainers::Entry& entry, std::uint64_t seed) {
        std::mt19937_64 random(seed);
        // The standard defines uniform_int_distribution for short and wider integers only, so
        // bytes are drawn as int and narrowed.
        std::uniform_int_distribution<int> anyByte(0, 255);
        // In the microscaling format a scale byte is a power of two with bias 127, so this range
        // covers 2^-9 to 2^7 and never draws 255, which stands for NaN.
        std::uniform_int_distribution<int> scale(118, 134);
        // With 2 experts of 8 rows by 64 inputs this is 1024 values: 512 packed bytes at two 4-bit
        // codes a byte, and 32 scales at one per 32 values.
        const auto values =
            static_cast<std::size_t>(entry.expertsPerTile() * entry.rowsPerExpert() * entry.inFeatures());
        for (std::size_t t = 0; t < entry.tileExperts().size(); ++t) {
            testing::HostTile tile;
            for (std::size_t i = 0; i < values / 2; ++i)
                tile.packed.push_back(static_cast<std::uint8_t>(anyByte(random)));
            for (std::size_t i = 0; i < values / 32; ++i)
                tile.scales.push_back(static_cast<std::uint8_t>(scale(random)));
            weights.push_back(MXFP4Weights::fromBytes(std::as_bytes(std::span(tile.packed)),
                                                      std::as_bytes(std::span(tile.scales)), entry.expertsPerTile(),
                                                      entry.rowsPerExpert(), entry.inFeatures()));
            // The move comes last because the weights are built from spans over this tile's
            // vectors.
            bytes.push_back(std::move(tile));
        }
    }
    // The returned source holds a pointer to this object and must not outlive it. A request is
    // recorded before the lookup, so an index past the tiles still shows in the list when `at`
    // throws.
    ExpertTileSource source() {
        return [this](std::int64_t tile) {
            requested.push_back(tile);
            return weights.at(static_cast<std::size_t>(tile));
        };
    }
};

// tokens x in values in [-1, 1], rounded to `dtype`; the reference gets the rounded values.
struct Input {
    tensor::array array;
    std::vector<double> values;
    // The scalar 0 only gives `array` a value until the body assigns the real matrix.
    Input(std::int64_t tokens, std::int64_t in, tensor::Dtype dtype, std::uint64_t seed) : array(0.0f) {
        std::mt19937_64 random(seed);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<float> floats(static_cast<std::size_t>(tokens * in));
        for (float& value : floats) value = uniform(random);
        array = tensor::array(floats.data(), {static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(in)}, dtype);
        // Reading the values back keeps the rounding of the input out of the comparison: the
        // reference multiplies the same numbers as the gather.
        for (const float value : testing::floatValues(array)) values.push_back(value);
    }
};

// The float32 accumulation bound over `terms` products, plus the output's own rounding.
void expectNearReference(const std::vector<float>& actual, const testing::ReferenceProjection& reference,
                         std::int64_t terms, double outputUnit) {
    // Sizes are compared first because the loop indexes the reference by the length of `actual`. A
    // failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_EQ(actual.size(), reference.values.size());
    // 2^-24 is the unit round-off of float32. With 64 terms the factor is 64 * 2^-24 = 2^-18, and
    // it scales the element's magnitude rather than its value.
    const double accumulation = static_cast<double>(terms) * std::ldexp(1.0, -24);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // The last term keeps the tolerance above zero where the reference value and its magnitude
        // are both zero.
        const double tolerance =
            accumulation * reference.magnitudes[i] + outputUnit * std::fabs(reference.values[i]) + 1e-30;
        ASSERT_NEAR(actual[i], reference.values[i], tolerance) << "element " << i;
    }
}

// Bit patterns are stricter than float equality: 0.0 and -0.0 differ here, while two NaNs with the
// same payload are equal.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
    std::vector<std::uint32_t> result;
    for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
    return result;
}

// The selection is read row by row as positions 5, 9, 9, 2. Tile 0 holds 5 at local index 1 and 2
// at local index 0, so it serves positions 0 and 3; tile 1 holds 9 at local index 0 and serves
// positions 1 and 2. A position the tile does not serve also gets index 0, so only the mask tells
// a real 0 from a filler.
TEST(TileSchedule, TheWorkedSelection) {
    const auto entry = memoryEntry({{2, 5}, {9, 1}});
    const TileSchedule schedule = scheduleTiles(entry, {{5, 9}, {9, 2}});
    EXPECT_EQ(schedule.tiles, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(schedule.localIndices, (std::vector<std::vector<std::int32_t>>{{1, 0, 0, 0}, {0, 0, 0, 0}}));
    EXPECT_EQ(schedule.masks, (std::vector<std::vector<bool>>{{true, false, false, true}, {false, true, true, false}}));
}

// Id 1 sits in tiles 0 and 2. Asking for 1 and 0 needs tile 0 alone; asking for 1 and 4 adds tile
// 2, for the sake of 4.
TEST(TileSchedule, AnIdInTwoTilesReadsOnlyTheFirstUnlessAnotherIdNeedsTheSecond) {
    const auto entry = memoryEntry({{0, 1}, {2, 3}, {4, 1}, {5, 6}});
    EXPECT_EQ(scheduleTiles(entry, {{1, 0}}).tiles, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(scheduleTiles(entry, {{1, 4}}).tiles, (std::vector<std::int64_t>{0, 2}));
    // Even with tile 2 scheduled, 1 is still taken from tile 0 at local index 1; the second entry
    // is the filler for id 4.
    EXPECT_EQ(scheduleTiles(entry, {{1, 4}}).localIndices[0], (std::vector<std::int32_t>{1, 0}));
}

struct GatherRefusalCase {
    std::string name;
    ExpertSelection selection;
    std::int64_t tilesPerDispatch;
    std::string expected;
};
// GoogleTest finds this overload through the argument's namespace and prints the name instead of a
// dump of the object's bytes.
void PrintTo(const GatherRefusalCase& c, std::ostream* out) { *out << c.name; }

class GatherRefusal : public ::testing::TestWithParam<GatherRefusalCase> {};

// The catch compares the full refusal text. FAIL returns from the test, so the check on requested
// tiles is reached only after a TinyK3Error was caught.
TEST_P(GatherRefusal, IsRefusedBeforeAnyTileIsRead) {
    const auto entry = memoryEntry({{2, 5}, {9, 1}});
    MemoryTiles tiles(entry, 1);
    const Input input(2, entry.inFeatures(), tensor::float32, 2);
    try {
        (void)gatherExperts(input.array, entry, GetParam().selection, GetParam().tilesPerDispatch, nullptr,
                            tiles.source());
        FAIL() << "accepted";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(gatherConfiguration(error), GetParam().expected);
    }
    EXPECT_TRUE(tiles.requested.empty());
}

// The second case is wrong twice, with an unknown id and a dispatch size of 0, and expects the
// message about the id. It pins the order of the two checks, so swapping them changes the result.
INSTANTIATE_TEST_SUITE_P(
    Selections, GatherRefusal,
    ::testing::Values(
        GatherRefusalCase{"UnknownExpert", {{5, 7}, {9, 2}}, 2, "expert 7 is in no tile of layer 5 w3"},
        GatherRefusalCase{
            "UnknownExpertBeforeDispatchSize", {{5, 7}, {9, 2}}, 0, "expert 7 is in no tile of layer 5 w3"},
        GatherRefusalCase{"ZeroTilesPerDispatch", {{5, 9}, {9, 2}}, 0, "tilesPerDispatch must be at least 1, got 0"},
        GatherRefusalCase{
            "RaggedSelection", {{5, 9}, {9}}, 1, "expert selection row 1 holds 1 ids, expected 2 like the first row"}),
    [](const ::testing::TestParamInfo<GatherRefusalCase>& info) { return info.param.name; });

TEST(ExpertGather, EveryDispatchSizeMatchesTheReferenceBitForBit) {
    // Id 5 is in tiles 0 and 3, which lets the test see that the duplicate does not change which
    // tile serves it.
    const auto entry = memoryEntry({{2, 5}, {9, 1}, {3, 0}, {7, 5}, {4, 6}}, 16, 96);
    MemoryTiles tiles(entry, 3);
    const ExpertSelection selection{{5, 9, 0}, {9, 2, 4}, {6, 3, 1}, {2, 7, 9}};
    const Input input(4, entry.inFeatures(), tensor::float32, 4);
    // The reference takes its tiles from `bytes`, not through source(), so its reads do not appear
    // in `requested`.
    const auto reference = testing::referenceProjection(input.values, entry, selection, [&](std::int64_t tile) {
        return tiles.bytes.at(static_cast<std::size_t>(tile));
    });

    std::map<std::int64_t, std::vector<float>> results;
    // Group sizes cover one tile at a time, an uneven split, all five tiles at once and more than
    // there are. The callback should run once per group: 5, then (5 + 1) / 2 = 3, then 1 and 1.
    for (const std::int64_t perDispatch : {1, 2, 5, 9}) {
        tiles.requested.clear();
        std::vector<std::uint64_t> evaluations;
        const tensor::array y = gatherExperts(
            input.array, entry, selection, perDispatch,
            [&](std::uint64_t nanoseconds) { evaluations.push_back(nanoseconds); }, tiles.source());
        EXPECT_EQ(y.shape(), (tensor::Shape{4, 3, 16}));
        EXPECT_EQ(y.dtype(), tensor::float32);
        // Every tile serves an id (7 is listed only in tile 3; its 5 is served by tile 0), ascending.
        EXPECT_EQ(tiles.requested, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(static_cast<std::int64_t>(evaluations.size()), (5 + perDispatch - 1) / perDispatch);
        results[perDispatch] = testing::floatValues(y);
        expectNearReference(results[perDispatch], reference, entry.inFeatures(), std::ldexp(1.0, -24));
    }
    // The tolerance alone would let groupings differ in their last bits, so each result is also
    // compared with the run of one tile per group.
    for (const auto& [perDispatch, values] : results) {
        EXPECT_EQ(bits(values), bits(results.at(1))) << "tilesPerDispatch " << perDispatch;
    }
}

TEST(ExpertGather, TilesOfASharedStackGiveTheSameBitsAsSeparateTiles) {
    const auto entry = memoryEntry({{2, 5}, {9, 1}, {3, 0}, {7, 5}, {4, 6}}, 16, 96);
    MemoryTiles tiles(entry, 12);
    const auto stack = std::make_shared<const MXFP4Weights>(stackTiles(tiles.weights));
    // The third argument is the tile's first expert within the stack: with 2 experts per tile,
    // tile 3 starts at expert 6. A wrong offset would pick weights of another tile.
    const ExpertTileSource shared = [&](std::int64_t tile) {
        return ExpertTile(tiles.weights.at(static_cast<std::size_t>(tile)), stack, tile * entry.expertsPerTile());
    };
    const ExpertSelection selection{{5, 9, 0}, {9, 2, 4}, {6, 3, 1}, {2, 7, 9}};
    for (const tensor::Dtype dtype : {tensor::float32, tensor::bfloat16}) {
        const Input input(4, entry.inFeatures(), dtype, 13);
        // The baseline uses separate tiles, one per group, and is computed again for each input
        // type.
        const auto separate =
            bits(testing::floatValues(gatherExperts(input.array, entry, selection, 1, nullptr, tiles.source())));
        for (const std::int64_t perDispatch : {1, 2, 5}) {
            const auto together =
                bits(testing::floatValues(gatherExperts(input.array, entry, selection, perDispatch, nullptr, shared)));
            EXPECT_EQ(together, separate) << "tilesPerDispatch " << perDispatch;
        }
    }
}

TEST(ExpertGather, OneEvaluationForAllGroupsGivesTheSameBits) {
    const auto entry = memoryEntry({{2, 5}, {9, 1}, {3, 0}, {7, 5}, {4, 6}}, 16, 96);
    MemoryTiles tiles(entry, 14);
    const auto stack = std::make_shared<const MXFP4Weights>(stackTiles(tiles.weights));
    const ExpertTileSource separate = tiles.source();
    // Declared as ExpertTileSource rather than auto so that both pairs in the loop below have one
    // type, which the braced list needs.
    const ExpertTileSource shared = [&](std::int64_t tile) {
        tiles.requested.push_back(tile);
        return ExpertTile(tiles.weights.at(static_cast<std::size_t>(tile)), stack, tile * entry.expertsPerTile());
    };
    // Positions out of tile order, so the rows need putting back in place.
    const ExpertSelection selection{{6, 9, 0}, {9, 2, 4}, {5, 3, 1}, {2, 7, 9}};
    const Input input(4, entry.inFeatures(), tensor::bfloat16, 15);
    // This baseline run also records its five requests, one reason the loop clears the list before
    // each gather.
    const auto eachGroup =
        bits(testing::floatValues(gatherExperts(input.array, entry, selection, 1, nullptr, tiles.source())));
    for (const auto& [name, source] : {std::pair{"separate tiles", separate}, std::pair{"one shared stack", shared}}) {
        for (const std::int64_t perDispatch : {1, 2, 5}) {
            tiles.requested.clear();
            // With GroupEvaluation::once the callback runs a single time, also for one tile per
            // group, where the default setting gives five calls.
            int evaluations = 0;
            const tensor::array y = gatherExperts(
                input.array, entry, selection, perDispatch, [&](std::uint64_t) { ++evaluations; }, source,
                GroupEvaluation::once);
            EXPECT_EQ(y.dtype(), tensor::float32);
            EXPECT_EQ(bits(testing::floatValues(y)), eachGroup) << name << ", tilesPerDispatch " << perDispatch;
            EXPECT_EQ(evaluations, 1) << name;
            EXPECT_EQ(tiles.requested, (std::vector<std::int64_t>{0, 1, 2, 3, 4})) << name;
        }
    }
}

TEST(ExpertGather, TheResultIsFloat32WhateverTheInputAndGrouping) {
    const auto entry = memoryEntry({{2, 5}, {9, 1}});
    MemoryTiles tiles(entry, 5);
    const ExpertSelection selection{{5, 9}, {9, 2}};
    for (const tensor::Dtype dtype : {tensor::bfloat16, tensor::float16}) {
        const Input input(2, entry.inFeatures(), dtype, 6);
        const auto reference = testing::referenceProjection(input.values, entry, selection, [&](std::int64_t tile) {
            return tiles.bytes.at(static_cast<std::size_t>(tile));
        });
        // With 8 significant bits the unit round-off is 2^-8, with 11 it is 2^-11. A value rounded
        // once to the input's type therefore still passes, and the result's own type is checked
        // separately.
        const double outputUnit = dtype == tensor::bfloat16 ? std::ldexp(1.0, -8) : std::ldexp(1.0, -11);
        std::vector<std::vector<float>> results;
        for (const std::int64_t perDispatch : {1, 2}) {
            const tensor::array y = gatherExperts(input.array, entry, selection, perDispatch, nullptr, tiles.source());
            EXPECT_EQ(y.dtype(), tensor::float32);
            results.push_back(testing::floatValues(y));
            expectNearReference(results.back(), reference, entry.inFeatures(), outputUnit);
        }
        EXPECT_EQ(bits(results[0]), bits(results[1]));
    }
}

// Neither result has any elements, so shape carries the meaning. With no rows there is no first
// row to give a slot count, hence {0, 0, 8}; three empty rows keep their token count and give {3,
// 0, 8}.
TEST(ExpertGather, AnEmptySelectionGivesZerosWithoutReading) {
    const auto entry = memoryEntry({{2, 5}});
    MemoryTiles tiles(entry, 7);
    const tensor::array none = gatherExperts(tensor::zeros({0, 64}), entry, {}, 1, nullptr, tiles.source());
    EXPECT_EQ(none.shape(), (tensor::Shape{0, 0, 8}));
    EXPECT_EQ(none.dtype(), tensor::float32);
    const tensor::array noSlots =
        gatherExperts(tensor::zeros({3, 64}), entry, {{}, {}, {}}, 1, nullptr, tiles.source());
    EXPECT_EQ(noSlots.shape(), (tensor::Shape{3, 0, 8}));
    EXPECT_TRUE(tiles.requested.empty());
}

TEST(ExpertGather, ATileSourceFailureStopsTheGather) {
    const auto entry = memoryEntry({{2, 5}, {9, 1}});
    MemoryTiles tiles(entry, 8);
    std::vector<std::int64_t> asked;
    // Tile 0 is the first one asked for, so its exception must reach the caller and tile 1 must
    // not be requested afterwards.
    const ExpertTileSource failing = [&](std::int64_t tile) -> MXFP4Weights {
        asked.push_back(tile);
        if (tile == 0) throw std::runtime_error("tile read failed");
        return tiles.weights.at(static_cast<std::size_t>(tile));
    };
    const Input input(2, entry.inFeatures(), tensor::float32, 9);
    EXPECT_THROW((void)gatherExperts(input.array, entry, {{5, 9}, {9, 2}}, 1, nullptr, failing), std::runtime_error);
    EXPECT_EQ(asked, std::vector<std::int64_t>{0});
}

// A single tile comes back with the same packed array id, so it is passed through without a new
// array. With two tiles of two experts, expert 3 of the stack is expert 1 of tile 1, since 3 = 1 *
// 2 + 1.
TEST(StackTiles, RefusesNoTilesAndJoinsExpertsInOrder) {
    try {
        (void)stackTiles({});
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(gatherConfiguration(error), "a batched gather needs at least one tile");
    }
    const auto entry = memoryEntry({{0, 1}, {2, 3}});
    MemoryTiles tiles(entry, 10);
    const MXFP4Weights one = stackTiles({tiles.weights[0]});
    EXPECT_EQ(one.packed().id(), tiles.weights[0].packed().id());
    const MXFP4Weights both = stackTiles(tiles.weights);
    EXPECT_EQ(both.experts(), 4);
    const auto expert3 = testing::floatValues(both.expert(3).dequantized(tensor::float32));
    const auto direct = testing::floatValues(tiles.weights[1].expert(1).dequantized(tensor::float32));
    EXPECT_EQ(bits(expert3), bits(direct));
}

}  // namespace
}  // namespace corvane
