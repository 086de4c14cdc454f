/*
 * Checks how a set of expert containers is indexed, searched and validated, without touching the
 * disk: entries are built in memory with paths that are never opened. An entry maps each expert id
 * to a tile and a slot inside it, and the set finds entries by layer and projection. Validation
 * happens in the set's constructor, so each refusal test builds a set and expects it to throw
 * before any lookup.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"

namespace corvane {
namespace {

using nlohmann::json;

QuantizedTileContainer::Layout mxfp4Layout(std::int64_t rows, std::int64_t cols, std::int64_t tileCount) {
    return QuantizedTileContainer::validateGeometry(TileGeometry(rows, cols, 32, 4, TileQuantMode::mxfp4), tileCount, 7,
                                                    TileContentKind::syntheticDeterministic, std::nullopt);
}

// Each tile list holds the expert ids in slot order, and 128 rows are two experts of 64 rows each.
// The path depends on the layer alone, so projections of one layer share it here.
RoutedExpertContainers::Entry entry(std::int64_t layer, ExpertProjection projection,
                                    std::vector<std::vector<std::int64_t>> tiles) {
    // Read before tiles is moved into the entry below.
    const auto count = static_cast<std::int64_t>(tiles.size());
    return {layer, projection,      "/unit/" + std::to_string(layer) + ".tile", mxfp4Layout(128, 4096, count), 2, 64,
            4096,  std::move(tiles)};
}

// If the error holds another case, std::get throws and the test fails instead of comparing an
// unrelated message.
std::string experts(const DeepSeekV4Error& error) {
    return std::get<DeepSeekV4Error::Experts>(error.errorCase()).message;
}
std::string containersConfiguration(const TinyK3Error& error) {
    return std::get<TinyK3Error::Configuration>(error.errorCase()).detail;
}

TEST(RoutedExpertContainers, KeysLookupAndFirstTileServing) {
    const RoutedExpertContainers set("/unit", {entry(3, ExpertProjection::w2, {{2, 5}, {9, 1}, {5, 7}})});
    EXPECT_EQ(routedExpertContainerKey(3, ExpertProjection::w2), "3.w2");
    ASSERT_EQ(set.entries().count("3.w2"), 1u);
    const auto& found = set.container(3, ExpertProjection::w2);
    // Expert 5 sits in tiles 0 and 2 and the lower one answers; 7 is only in tile 2, and 4 is in
    // none, which gives an empty result and no exception.
    EXPECT_EQ(found.tileContaining(5), 0);
    EXPECT_EQ(found.tileContaining(7), 2);
    EXPECT_EQ(found.tileContaining(4), std::nullopt);
    // Tile 1 lists 9 and then 1, so expert 1 is in its slot 1.
    EXPECT_EQ(found.placement(1), (RoutedExpertContainers::Placement{1, 1}));
    EXPECT_EQ(set.totalBytes(), static_cast<std::int64_t>(found.layout().fileBytes()));
}

TEST(RoutedExpertContainers, AnIdInTwoTilesIsServedByTheFirst) {
    // Expert 8 is in tile 2 at slot 1, tile 4 at slot 1 and tile 5 at slot 0. Both lookups must
    // settle on tile 2, or the tile and the slot could come from different copies.
    const auto e = entry(0, ExpertProjection::w1, {{0, 1}, {2, 3}, {4, 8}, {5, 6}, {7, 8}, {8, 9}});
    EXPECT_EQ(e.tileContaining(8), 2);
    EXPECT_EQ(e.placement(8), (RoutedExpertContainers::Placement{2, 1}));
}

TEST(RoutedExpertContainers, LookupOfAnAbsentContainerNamesLayerProjectionAndDirectory) {
    const RoutedExpertContainers set("/models/unit", {entry(0, ExpertProjection::w1, {{0, 1}})});
    try {
        (void)set.container(7, ExpertProjection::w3);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(containersConfiguration(error), "no expert container for layer 7 projection w3 in /models/unit");
    }
}

TEST(RoutedExpertContainers, CheckedEntriesRefusals) {
    try {
        const RoutedExpertContainers refused("/unit", std::vector<RoutedExpertContainers::Entry>{});
        FAIL();
    } catch (const DeepSeekV4Error& error) {
        EXPECT_EQ(experts(error), "the unit contains no expert containers");
        // what() puts a fixed prefix before the message held in the case.
        EXPECT_EQ(std::string(error.what()),
                  "invalid DeepSeek V4 expert artifact: the unit contains no expert containers");
    }
    try {
        // The tile lists differ, yet layer and projection alone form the key, so both entries
        // would land on 0.w1.
        const RoutedExpertContainers refused(
            "/unit", {entry(0, ExpertProjection::w1, {{0, 1}}), entry(0, ExpertProjection::w1, {{2, 3}})});
        FAIL();
    } catch (const DeepSeekV4Error& error) {
        EXPECT_EQ(experts(error), "layer 0 repeats projection w1");
    }
    auto huge = mxfp4Layout(128, 4096, 1);
    // The smallest count whose tiles pass the Int limit. With a limit of 100 and a stride of 30 it
    // would be 3 + 1 = 4 tiles, or 120. It is set after the geometry check, on the finished
    // layout.
    huge.tileCount = std::numeric_limits<std::int64_t>::max() / huge.tileStride + 1;
    try {
        const RoutedExpertContainers refused(
            "/unit",
            {RoutedExpertContainers::Entry(0, ExpertProjection::w1, "/unit/big.tile", huge, 2, 64, 4096, {{0, 1}})});
        FAIL();
    } catch (const DeepSeekV4Error& error) {
        EXPECT_EQ(experts(error), "/unit/big.tile byte length does not fit Int");
    }
    auto half = mxfp4Layout(128, 4096, 1);
    // Each container takes about half of Int's range and passes on its own, but three of them come
    // to about one and a half times the range. The projections differ so that the duplicate check
    // does not refuse them first.
    half.tileCount = std::numeric_limits<std::int64_t>::max() / 2 / half.tileStride;
    try {
        const RoutedExpertContainers refused(
            "/unit", {RoutedExpertContainers::Entry(0, ExpertProjection::w1, "/a", half, 2, 64, 4096, {}),
                      RoutedExpertContainers::Entry(0, ExpertProjection::w2, "/b", half, 2, 64, 4096, {}),
                      RoutedExpertContainers::Entry(0, ExpertProjection::w3, "/c", half, 2, 64, 4096, {})});
        FAIL();
    } catch (const DeepSeekV4Error& error) {
        EXPECT_EQ(experts(error), "expert container byte total overflows Int");
    }
}

}  // namespace
}  // namespace corvane
