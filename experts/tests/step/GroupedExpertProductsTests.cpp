// Grouped products over tiles in place give the bits of one contiguous product over the same
// matrices, for affine tiles with bfloat16 and float32 scales and biases and for MXFP4 tiles,
// whatever groups the tiles land in; an affine tile without biases is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "experts/step/GroupedExpertProducts.hpp"
#include "tensor/core/Half.hpp"
#include "tensor/quantized/QuantizedProduct.hpp"

namespace corvane {
namespace {

// `count` experts of one projection, one tile each, every tile in a block of its own (as reads
// leave them), handed out in the planted groups.
class PlantedTiles : public RoutedExpertTiles {
public:
    // Fills every tile from one seeded engine, so a seed and a format fix all the bytes. The input
    // width must divide evenly by the group size: 48 rows of 256 inputs in groups of 64 make 192
    // groups, which is 384 bytes of bfloat16 scales.
    PlantedTiles(ExpertTileFormat format, std::int64_t count, unsigned seed) : format_(format) {
        std::mt19937 random(seed);
        const std::int64_t words = format.rowsPerTile * tensor::packedWords(format.inFeatures, format.bits);
        const std::int64_t groups = format.rowsPerTile * (format.inFeatures / format.groupSize);
        const auto scaleBytes = static_cast<std::size_t>(groups * tensor::kernelScalarSize(format.scaleType));
        std::uniform_real_distribution<float> scale(0.002f, 0.05f);
        std::uniform_real_distribution<float> bias(-0.2f, 0.2f);
        // Writes element i, not byte i, in the format's scale type. The last branch ignores the
        // value and stores one byte from 120 to 125.
        const auto store = [&](std::vector<std::uint8_t>& into, std::size_t i, float value) {
            if (format.scaleType == tensor::KernelScalar::bfloat16) {
                const std::uint16_t bits = tensor::float_to_bfloat_bits(value);
                std::memcpy(into.data() + 2 * i, &bits, 2);
            } else if (format.scaleType == tensor::KernelScalar::float32) {
                std::memcpy(into.data() + 4 * i, &value, 4);
            } else {
                into[i] = static_cast<std::uint8_t>(120 + random() % 6);
            }
        };
        for (std::int64_t e = 0; e < count; ++e) {
            // Each tile gets an allocation of its own, so nothing lets a product treat
            // neighbouring experts as one block. The references taken here hold only until the
            // next tile is added.
            auto& codes = codes_.emplace_back(static_cast<std::size_t>(words));
            for (std::uint32_t& word : codes) word = static_cast<std::uint32_t>(random());
            auto& scales = scales_.emplace_back(scaleBytes);
            auto& biases = biases_.emplace_back(scaleBytes);
            for (std::size_t g = 0; g < static_cast<std::size_t>(groups); ++g) {
                store(scales, g, scale(random));
                store(biases, g, bias(random));
            }
        }
    }

    // The tiles handed out per call, as positions of the request (each group its own call).
    std::vector<std::vector<std::size_t>> groups;
    // When set, tiles are handed out with null biases, while the stored ones stay as they are.
    bool dropBiases = false;

    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection) const override { return format_; }
    // Nothing to do, as the tiles are in memory from construction on.
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&, const std::vector<std::int64_t>&) override {}
    // Calls compute once per planted group, in the planted order. With no groups planted, one call
    // carries the whole request.
    void forEachLandedGroup(std::int64_t, ExpertProjection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        std::vector<std::vector<std::size_t>> order = groups;
        if (order.empty()) {
            order.emplace_back();
            for (std::size_t p = 0; p < experts.size(); ++p) order.back().push_back(p);
        }
        for (const auto& group : order) {
            std::vector<LandedTile> tiles;
            for (const std::size_t place : group) {
                // Groups name places in the request, not experts: if the request starts 3, 17,
                // then place 1 means the tile of expert 17. The place travels with the tile, so
                // the receiver can match it to its uses.
                const auto e = static_cast<std::size_t>(experts[place]);
                tiles.push_back(
                    {place, 0, codes_[e].data(), scales_[e].data(), dropBiases ? nullptr : biases_[e].data()});
            }
            // The span covers a local list that ends with this iteration, so compute must finish
            // with it before returning; the matrices it points at live as long as this object.
            compute(tiles);
        }
    }

    // Every expert's matrices copied one after another, for the contiguous product.
    tensor::QuantizedMatrices contiguous(std::vector<std::uint32_t>& codes, std::vector<std::uint8_t>& scales,
                                         std::vector<std::uint8_t>& biases) const {
        // Copied in expert order, so an expert's number is also its matrix index in the result.
        // The buffers must come in empty.
        for (std::size_t e = 0; e < codes_.size(); ++e) {
            codes.insert(codes.end(), codes_[e].begin(), codes_[e].end());
            scales.insert(scales.end(), scales_[e].begin(), scales_[e].end());
            biases.insert(biases.end(), biases_[e].begin(), biases_[e].end());
        }
        tensor::QuantizedMatrices m;
        m.mode = format_.mode;
        m.bits = format_.bits;
        m.groupSize = format_.groupSize;
        m.count = static_cast<std::int64_t>(codes_.size());
        m.rows = format_.rowsPerTile;
        m.columns = format_.inFeatures;
        // Pointers are taken after all the copying, since an insert may move a buffer. The result
        // owns nothing: the caller's three vectors must outlive it and stay unchanged.
        m.codes = codes.data();
        m.scales = scales.data();
        // Bias bytes are planted for every format, but only the affine mode reads them here.
        m.biases = format_.mode == tensor::QuantizationMode::affine ? biases.data() : nullptr;
        m.scaleType = format_.scaleType;
        return m;
    }

private:
    ExpertTileFormat format_;
    std::vector<std::vector<std::uint32_t>> codes_;
    std::vector<std::vector<std::uint8_t>> scales_;
    std::vector<std::vector<std::uint8_t>> biases_;
};

// The 256 inputs divide evenly by both group sizes used below, 32 and 64.
ExpertTileFormat affineFormat(int bits, int groupSize, tensor::KernelScalar scaleType) {
    ExpertTileFormat format;
    format.mode = tensor::QuantizationMode::affine;
    format.bits = bits;
    format.groupSize = groupSize;
    format.rowsPerTile = 48;
    format.inFeatures = 256;
    format.scaleType = scaleType;
    return format;
}

// Mode, bits, group size and scale type are left at the defaults of ExpertTileFormat.
ExpertTileFormat mxfp4Format() {
    ExpertTileFormat format;
    format.rowsPerTile = 40;
    format.inFeatures = 128;
    return format;
}

// When groups are given, they must name each of the twenty places exactly once, or some output
// rows would be left unwritten or computed twice.
struct GroupingCase {
    const char* name;
    ExpertTileFormat format;
    std::vector<std::vector<std::size_t>> groups;  // empty: all at once
};

class GroupedExpertProductsMatch : public ::testing::TestWithParam<GroupingCase> {};

// Twenty experts of a request, each used by one or two of three input rows, the tiles landing in
// the case's groups: every output row has the contiguous product's bits.
TEST_P(GroupedExpertProductsMatch, TheContiguousProduct) {
    const GroupingCase& c = GetParam();
    // Four more experts than are requested, and the request is out of order, so taking a place for
    // an expert number picks the wrong matrix: place 0 is expert 3.
    constexpr std::int64_t expertCount = 24;
    PlantedTiles tiles(c.format, expertCount, 11);
    tiles.groups = c.groups;
    const std::vector<std::int64_t> experts = {3,  17, 0, 9,  22, 5, 12, 1, 20, 7,
                                               14, 19, 2, 11, 23, 6, 15, 8, 18, 4};  // twenty
    constexpr std::int32_t rows = 3;
    const auto in = static_cast<std::size_t>(c.format.inFeatures);
    const auto out = static_cast<std::size_t>(c.format.outFeaturesPerExpert());
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> x(rows * in);
    for (float& v : x) v = value(random);

    // One entry per output row. The lhs and rhs lists grow in step with it, so entry u of all
    // three means the same input row and expert, and the two outputs can be compared whole.
    std::vector<GroupedExpertProducts::Use> uses;
    std::vector<std::uint32_t> lhs, rhs;
    for (std::size_t p = 0; p < experts.size(); ++p) {
        const auto row = static_cast<std::int32_t>(p % rows);
        uses.push_back({p, row, nullptr});
        lhs.push_back(static_cast<std::uint32_t>(row));
        rhs.push_back(static_cast<std::uint32_t>(experts[p]));
        // Places 0, 4, 8, 12 and 16 get a second input row, making 25 uses in all. The row differs
        // from the first: place 4 is used by rows 1 and 2.
        if (p % 4 == 0) {
            const auto other = static_cast<std::int32_t>((p + 1) % rows);
            uses.push_back({p, other, nullptr});
            lhs.push_back(static_cast<std::uint32_t>(other));
            rhs.push_back(static_cast<std::uint32_t>(experts[p]));
        }
    }
    // The filler makes an output row that was never written differ from the expected product
    // instead of passing as zeros.
    std::vector<float> grouped(uses.size() * out, -7.0f);
    // Filled in only now, because the output's size depends on the number of uses, and resizing it
    // later would leave these pointers dangling.
    for (std::size_t u = 0; u < uses.size(); ++u) uses[u].out = grouped.data() + u * out;
    GroupedExpertProducts products;
    products.run(tiles, 0, ExpertProjection::w1, experts, c.format, x.data(), rows, uses);
    // One kernel call per landed group, however many tiles and uses it holds: 1 for all at once, 4
    // interleaved, 20 for the reversed singles.
    EXPECT_EQ(products.kernelCalls(), static_cast<std::int64_t>(c.groups.empty() ? 1 : c.groups.size()));

    std::vector<std::uint32_t> codes;
    std::vector<std::uint8_t> scales, biases;
    tensor::QuantizedProduct product;
    product.weights = tiles.contiguous(codes, scales, biases);
    product.transpose = true;
    product.x = x.data();
    // Each input row is passed as a one-row matrix of its own, so that lhs can select rows one by
    // one.
    product.xMatrices = rows;
    product.xRows = 1;
    product.lhs = lhs.data();
    product.rhs = rhs.data();
    product.batch = static_cast<std::int64_t>(lhs.size());
    std::vector<float> expected(lhs.size() * out);
    product.out = expected.data();
    tensor::runQuantizedProduct(product);
    ASSERT_EQ(grouped.size(), expected.size());
    // Compared as bytes, so even a zero of the other sign counts as a difference. The size check
    // before it keeps the comparison inside both buffers.
    EXPECT_EQ(std::memcmp(grouped.data(), expected.data(), grouped.size() * sizeof(float)), 0);
    // Rules out a match of nothing but zeros. A NaN does not raise the maximum either, so a result
    // made only of NaNs fails as well.
    double magnitude = 0;
    for (const float v : expected) magnitude = std::max(magnitude, static_cast<double>(std::abs(v)));
    EXPECT_GT(magnitude, 0.0);
}

std::vector<std::vector<std::size_t>> reversedSingles() {
    std::vector<std::vector<std::size_t>> groups;
    // The test comes before the decrement, so the body sees 19 down to 0 and the unsigned counter
    // ends the loop without using a wrapped value.
    for (std::size_t p = 20; p-- > 0;) groups.push_back({p});
    return groups;
}

// Splits places 0 to 19 into groups of 5, 3, 7 and 5, with gaps between neighbours and, in the
// third, a step back from 19 to 6.
const std::vector<std::vector<std::size_t>> interleaved = {
    {1, 3, 5, 7, 9}, {0, 2, 4}, {11, 13, 15, 17, 19, 6, 8}, {10, 12, 14, 16, 18}};

// The same bfloat16 format runs under three groupings, which isolates the effect of landing order;
// the other cases keep the interleaved grouping and vary the format.
INSTANTIATE_TEST_SUITE_P(
    Tiles, GroupedExpertProductsMatch,
    ::testing::Values(
        GroupingCase{"AffineBF16AllAtOnce", affineFormat(4, 64, tensor::KernelScalar::bfloat16), {}},
        GroupingCase{"AffineBF16Interleaved", affineFormat(4, 64, tensor::KernelScalar::bfloat16), interleaved},
        GroupingCase{"AffineBF16ReversedSingles", affineFormat(4, 64, tensor::KernelScalar::bfloat16),
                     reversedSingles()},
        GroupingCase{"AffineFloat32Interleaved", affineFormat(4, 32, tensor::KernelScalar::float32), interleaved},
        GroupingCase{"Affine8BitBF16", affineFormat(8, 64, tensor::KernelScalar::bfloat16), interleaved},
        GroupingCase{"MXFP4Interleaved", mxfp4Format(), interleaved}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GroupedExpertProducts, RefusesAnAffineTileWithoutBiases) {
    const ExpertTileFormat format = affineFormat(4, 64, tensor::KernelScalar::bfloat16);
    PlantedTiles tiles(format, 2, 1);
    tiles.dropBiases = true;
    std::vector<float> x(static_cast<std::size_t>(format.inFeatures), 0.5f);
    std::vector<float> out(static_cast<std::size_t>(format.outFeaturesPerExpert()));
    // The use is complete, with a real output row and an input of the right width, so the missing
    // biases are the one thing left to refuse.
    const std::vector<GroupedExpertProducts::Use> uses = {{0, 0, out.data()}};
    GroupedExpertProducts products;
    EXPECT_THROW(products.run(tiles, 0, ExpertProjection::w1, {1}, format, x.data(), 1, uses), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
