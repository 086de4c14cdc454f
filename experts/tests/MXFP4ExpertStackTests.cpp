// The test stand-ins' MXFP4 tiles: seeded values rounded to MXFP4 are held exactly and stay as
// they are when rounded again, the tiles give back those values, and values MXFP4 does not hold
// or shapes no tile holds are refused.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "experts/testing/MXFP4ExpertStack.hpp"
#include "tensor/quantized/QuantizeRows.hpp"

namespace corvane {
namespace {

// The standard fixes the engine's sequence but not how the distribution maps it, so the drawn
// values may differ between standard libraries.
std::vector<float> seededValues(std::size_t count, float low, float high, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> values(count);
    for (float& v : values) v = uniform(random);
    return values;
}

TEST(MXFP4ExpertStack, SnappedValuesAreHeldExactlyAndTheTilesGiveThemBack) {
    struct Case {
        const char* name;
        float low, high;
    };
    // The ranges vary the magnitude and the sign balance, so the block scales have to differ from
    // case to case.
    const Case cases[] = {{"small", -0.01f, 0.01f}, {"unit", -1, 1}, {"large", -300, 40}, {"oneSigned", 0.5f, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr std::int64_t rows = 3, columns = 64;
        std::vector<std::vector<float>> experts;
        for (unsigned e = 0; e < 2; ++e) {
            experts.push_back(
                testing::snappedToMXFP4(seededValues(rows * columns, c.low, c.high, 7 + e), rows, columns));
            // Rounding again changes nothing.
            EXPECT_EQ(testing::snappedToMXFP4(experts.back(), rows, columns), experts.back());
        }
        // Zero has an MXFP4 code at every scale, so this edit after rounding still leaves the
        // expert exactly representable.
        experts.front()[5] = 0;
        const testing::MXFP4ExpertStack stack(rows, columns, experts);
        const ExpertTileFormat format = stack.format();
        EXPECT_EQ(format.mode, tensor::QuantizationMode::mxfp4);
        EXPECT_EQ(format.rowsPerTile, rows);
        EXPECT_EQ(format.inFeatures, columns);
        int groups = 0;
        // The experts are asked for in reverse order to tell a position in the request from an
        // expert's own number.
        stack.forEachLandedGroup({1, 0}, [&](std::span<const LandedTile> tiles) {
            ++groups;
            ASSERT_EQ(tiles.size(), 2u);
            for (const LandedTile& tile : tiles) {
                std::vector<float> decoded(rows * columns);
                tensor::dequantizeRows({tensor::QuantizationMode::mxfp4, 32, 4, rows, columns}, tile.codes, tile.scales,
                                       nullptr, tensor::KernelScalar::uint8, decoded.data(),
                                       tensor::KernelScalar::float32);
                // `tile.expert` is the position in the request {1, 0}: position 0 must hold expert
                // 1 and position 1 expert 0.
                EXPECT_EQ(decoded, experts[tile.expert == 0 ? 1 : 0]);
            }
        });
        // Without this count the test would pass if the callback never ran, as the checks on the
        // tiles sit inside it.
        EXPECT_EQ(groups, 1);
    }
}

TEST(MXFP4ExpertStack, RefusesWhatNoTileHoldsExactly) {
    const std::vector<float> snapped = testing::snappedToMXFP4(seededValues(64, -1, 1, 3), 2, 32);
    std::vector<float> inexact = snapped;
    // A zero is replaced by 1 first, giving 0.3 * 1 + 0.001 = 0.301, which is no MXFP4 code at a
    // power-of-two scale.
    inexact[9] = 0.3f * (inexact[9] == 0 ? 1 : inexact[9]) + 1e-3f;
    struct Case {
        const char* name;
        std::int64_t rows, columns;
        std::vector<std::vector<float>> experts;
    };
    // Each expert has 64 values. 4 x 16 matches that count but its rows do not fill a group of 32;
    // 3 x 32 would need 96. In the last case the first expert is exact, so the second one has to
    // be checked too.
    const std::vector<Case> cases{
        {"noExperts", 2, 32, {}},
        {"columnsOffTheGroups", 4, 16, {snapped}},
        {"valuesOfAnotherShape", 3, 32, {snapped}},
        {"aValueBetweenCodes", 2, 32, {snapped, inexact}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(testing::MXFP4ExpertStack(c.rows, c.columns, c.experts), std::invalid_argument);
    }
    EXPECT_THROW((void)testing::snappedToMXFP4(snapped, 4, 16), std::invalid_argument);
    const testing::MXFP4ExpertStack stack(2, 32, {snapped});
    // With one expert, index 1 is past the end and must throw before the callback is called.
    EXPECT_THROW(stack.forEachLandedGroup({1}, [](std::span<const LandedTile>) { ADD_FAILURE(); }), std::out_of_range);
}

}  // namespace
}  // namespace corvane
