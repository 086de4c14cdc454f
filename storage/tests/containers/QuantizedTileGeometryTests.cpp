/*
 * Checks how validateGeometry turns a tile shape, a tile count, a content kind and optional
 * digests into a layout, or refuses them with a message. Three shared geometries, one for each
 * mode used here, feed the layout tests, which pin offsets, strides, format versions and feature
 * flags to literal numbers. The refusal test sends a table of bad inputs through the same call and
 * compares the error text, so the wording and the order of the rules are both fixed. The closing
 * tests cover the largest accepted counts and the arithmetic of the flag set.
 */
#include "storage/containers/QuantizedTileContainer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace QTC = QuantizedTileContainer;
using QTC::FeatureFlags;
using QTC::TileDigest;

// Gives tile i a digest of 32 equal bytes of value i + 1, wrapping at 256. The contents are no
// real hashes; these tests depend just on how many digests there are and how long each one is.
std::vector<TileDigest> digestsFor(std::int64_t count) {
    std::vector<TileDigest> digests;
    for (std::int64_t i = 0; i < count; ++i) {
        digests.emplace_back(32, static_cast<std::uint8_t>(i + 1));
    }
    return digests;
}

// Fields run rows, cols, group size, bits, mode, then the optional scale type and scaleBlockRows.
const TileGeometry kCanonical{2048, 4096, 32, 4, TileQuantMode::mxfp4};
const TileGeometry kAffine{512, 4096, 64, 4, TileQuantMode::affine};
// The nullopt keeps the mode's default scale type while still reaching the last field,
// scaleBlockRows. With 128 rows and 128 block rows, one row of blocks covers the whole tile.
const TileGeometry kBlockFP8{128, 7168, 128, 8, TileQuantMode::fp8E4M3Block, std::nullopt, 128};

TEST(QuantizedTileGeometryTest, DefaultScaleTypeFollowsTheMode) {
    // None of the three geometries names a scale type, so these values come from the mode alone.
    EXPECT_EQ(kCanonical.scaleDType, TileScaleDType::uint8E8M0);
    EXPECT_EQ(kAffine.scaleDType, TileScaleDType::bfloat16);
    EXPECT_EQ(kBlockFP8.scaleDType, TileScaleDType::uint8E8M0);
    EXPECT_TRUE(kCanonical.isCanonicalMXFP4());
    EXPECT_FALSE(kAffine.isCanonicalMXFP4());
}

TEST(QuantizedTileGeometryTest, CanonicalMXFP4Layout) {
    // Synthetic mxfp4 content without digests is the one combination here that stays at format
    // version 1.
    auto layout = QTC::validateGeometry(kCanonical, 4, 1, TileContentKind::syntheticDeterministic, std::nullopt);
    EXPECT_EQ(layout.formatVersion, 1u);
    EXPECT_TRUE(layout.featureFlags.isEmpty());
    // 2048 * 4096 elements at 4 bits make 4194304 bytes, and one scale byte per 32 elements makes
    // 262144.
    EXPECT_EQ(kCanonical.packedBytesPerTile(), 4194304);
    EXPECT_EQ(kCanonical.scaleBytesPerTile(), 262144);
    // The scales follow the packed elements directly, so their offset equals the packed size and
    // the stride is the sum, 4194304 + 262144 = 4456448.
    EXPECT_EQ(layout.scaleOffsetInTile, 4194304);
    EXPECT_EQ(layout.tileStride, 4456448);
    EXPECT_EQ(layout.firstTileOffset, 16384u);
    EXPECT_FALSE(layout.biasOffsetInTile.has_value());
    // The 16384-byte header plus four strides: 16384 + 4 * 4456448 = 17842176.
    EXPECT_EQ(layout.fileBytes(), 17842176u);
    EXPECT_EQ(layout.payloadBytes(), 4u * 4456448u);
    EXPECT_EQ(layout.totalRows(), 4 * 2048);
    EXPECT_EQ(layout.tileOffset(3), 16384u + 3u * 4456448u);

    // The tile index comes first and the source ID second, the reverse of their order in the
    // identity. The region spans a full stride, so it takes in the scales as well as the packed
    // elements.
    auto region = layout.region(2, 9);
    EXPECT_EQ(region.identity.sourceID, 9u);
    EXPECT_EQ(region.identity.index, 2u);
    EXPECT_EQ(region.offset, 16384u + 2u * 4456448u);
    EXPECT_EQ(region.length, 4456448);

    // Digests alone raise the version to 2, even for synthetic content.
    auto withDigests = QTC::validateGeometry(kCanonical, 4, 1, TileContentKind::syntheticDeterministic, digestsFor(4));
    EXPECT_EQ(withDigests.formatVersion, 2u);
    EXPECT_EQ(withDigests.featureFlags, FeatureFlags::tileDigests);

    // Checkpoint content also needs version 2, although no feature flag is set, so the version
    // can't be worked out from the flags alone.
    auto checkpoint = QTC::validateGeometry(kCanonical, 4, 1, TileContentKind::checkpointDerived, std::nullopt);
    EXPECT_EQ(checkpoint.formatVersion, 2u);
    EXPECT_EQ(checkpoint.featureFlags.rawValue, 0u);
}

TEST(QuantizedTileGeometryTest, AffineAndBlockScaleLayouts) {
    auto affine = QTC::validateGeometry(kAffine, 1, 0, TileContentKind::checkpointDerived, std::nullopt);
    EXPECT_EQ(affine.featureFlags, FeatureFlags::biases);
    // 512 * 4096 / 64 = 32768 groups, each with a two-byte bfloat16 scale and a bias of the same
    // size, give 65536 bytes apiece. The order in a tile is packed, scales, biases, so the biases
    // start at 1048576 + 65536 = 1114112.
    EXPECT_EQ(kAffine.packedBytesPerTile(), 1048576);
    EXPECT_EQ(kAffine.scaleBytesPerTile(), 65536);
    EXPECT_EQ(kAffine.biasBytesPerTile(), 65536);
    EXPECT_EQ(affine.scaleOffsetInTile, 1048576);
    EXPECT_EQ(affine.biasOffsetInTile, 1114112);
    EXPECT_EQ(affine.tileStride, 1179648);
    EXPECT_EQ(affine.formatVersion, 2u);

    auto fp8 = QTC::validateGeometry(kBlockFP8, 1, 0, TileContentKind::checkpointDerived, std::nullopt);
    // One block row times 7168 / 128 = 56 block columns, at one byte each. The exact size stays 56
    // while the region is padded to 16384, giving a stride of 917504 + 16384 = 933888.
    EXPECT_EQ(kBlockFP8.scaleBytesPerTile(), 56);
    EXPECT_EQ(fp8.scaleRegionBytes, 16384);
    EXPECT_EQ(fp8.tileStride, 933888);
    // 12 is blockScales (4) plus fp8E4M3Block (8); these flags go with version 3.
    EXPECT_EQ(fp8.featureFlags.rawValue, 12u);
    EXPECT_EQ(fp8.formatVersion, 3u);

    // Both parts are smaller than 16384 here: 8192 packed bytes and a single scale byte are each
    // raised to a full 16384, so the stride is 32768. The other modes refuse such sizes instead of
    // padding them, as the refusal table shows.
    TileGeometry small{64, 128, 128, 8, TileQuantMode::fp8E4M3Block, std::nullopt, 64};
    auto raised = QTC::validateGeometry(small, 1, 0, TileContentKind::checkpointDerived, std::nullopt);
    EXPECT_EQ(small.packedBytesPerTile(), 8192);
    EXPECT_EQ(raised.packedRegionBytes, 16384);
    EXPECT_EQ(small.scaleBytesPerTile(), 1);
    EXPECT_EQ(raised.scaleRegionBytes, 16384);
    EXPECT_EQ(raised.tileStride, 32768);
}

// Each case fails exactly one rule (or more, where the earlier one must win).
TEST(QuantizedTileGeometryTest, RefusalsNameTheFirstFailingRule) {
    using M = TileQuantMode;
    using D = TileScaleDType;
    // One more than the header's 32-bit fields can hold, yet small enough that the cases using it
    // still pass the file-offset check and reach the field-width rule.
    constexpr std::int64_t big = std::int64_t{1} << 32;
    // Where a row breaks several rules, its text fixes their order. For example, group size 30
    // with 3 bits must be refused for the bits, and 2^40 rows must fail the file-offset rule
    // before the 32-bit one.
    struct Case {
        TileGeometry geometry;
        std::int64_t tileCount;
        std::optional<std::vector<TileDigest>> digests;
        std::string detail;
    } cases[] = {
        {{0, 4096, 32, 4, M::mxfp4}, 1, {}, "rows and cols must be positive"},
        {{2048, -1, 32, 4, M::mxfp4}, 0, {}, "rows and cols must be positive"},
        {kCanonical, 0, {}, "tileCount must be positive"},
        {{2048, 4096, 30, 3, M::mxfp4}, 1, {}, "bits 3 is not supported; mxfp4 packs 4, 8"},
        {{512, 4096, 64, 7, M::affine}, 1, {}, "bits 7 is not supported; affine packs 2, 3, 4, 5, 6, 8"},
        {{512, 4096, 48, 4, M::affine}, 1, {}, "group size 48 must be a positive power of two"},
        {{512, 4096, 0, 4, M::affine}, 1, {}, "group size 0 must be a positive power of two"},
        {{2048, 4096, 64, 4, M::mxfp4}, 1, {}, "mxfp4 fixes the group size at 32, not 64"},
        {{2048, 4096, 32, 4, M::mxfp4, D::float16}, 1, {}, "mxfp4 scales are uint8-e8m0, not float16"},
        {{128, 7168, 128, 8, M::fp8E4M3Block, D::bfloat16, 128},
         1,
         {},
         "fp8-e4m3-block scales are uint8-e8m0, not bfloat16"},
        {{2048, 4096, 32, 8, M::mxfp4}, 1, {}, "mxfp4 elements are 4-bit, not 8-bit"},
        {{128, 7168, 128, 4, M::fp8E4M3Block, std::nullopt, 128},
         1,
         {},
         "fp8-e4m3-block elements are 8-bit, not 4-bit"},
        {{128, 7168, 128, 8, M::fp8E4M3Block, std::nullopt, 0}, 1, {}, "scaleBlockRows must be positive"},
        {{128, 7168, 128, 8, M::fp8E4M3Block, std::nullopt, 1},
         1,
         {},
         "fp8-e4m3-block is a 2-D block-scale mode; scaleBlockRows is 1, which is the "
         "one-scale-per-row-group layout the other modes already express"},
        {{2048, 4096, 32, 4, M::mxfp4, std::nullopt, 2},
         1,
         {},
         "mxfp4 has one scale per row-group; scaleBlockRows 2 needs a 2-D block-scale mode"},
        {{100, 7168, 128, 8, M::fp8E4M3Block, std::nullopt, 128},
         1,
         {},
         "rows 100 must be a multiple of scaleBlockRows 128; partial final blocks are not "
         "supported"},
        {{512, 4096, 64, 4, M::affine, D::uint8E8M0},
         1,
         {},
         "affine scales are a floating-point type; e8m0 is an MX encoding"},
        {{512, 4000, 64, 4, M::affine},
         1,
         {},
         "cols 4000 must be a multiple of the group size 64; partial final groups are not "
         "supported"},
        {{std::int64_t{1} << 40, std::int64_t{1} << 40, 32, 4, M::mxfp4},
         1,
         {},
         "1 tiles of 1099511627776 x 1099511627776 at 4 bits do not fit in a file offset"},
        {kCanonical,
         std::int64_t{1} << 42,
         {},
         "4398046511104 tiles of 2048 x 4096 at 4 bits do not fit in a file offset"},
        {{16, 4080, 16, 3, M::affine}, 1, {}, "cols 4080 at 3 bits is not a whole number of uint32 words per row"},
        {{16, 1024, 64, 4, M::affine},
         1,
         {},
         "packed bytes per tile (8192) must be a multiple of 16384 so the scale sub-region starts "
         "aligned and can be adopted as its own zero-copy array; try rows*cols*bits divisible by "
         "131072"},
        {{1024, 128, 32, 4, M::mxfp4},
         1,
         {},
         "scale bytes per tile (4096) must be a multiple of 16384; try rows*cols divisible by "
         "524288"},
        {{64, 4096, 64, 8, M::affine, D::bfloat16},
         1,
         {},
         "scale bytes per tile (8192) must be a multiple of 16384; try rows*cols divisible by "
         "524288"},
        {kCanonical, 4, digestsFor(3), "3 digests for 4 tiles"},
        {kCanonical, 2, std::vector<TileDigest>{TileDigest(32, 1), TileDigest(31, 1)},
         "every tile digest must be 32 bytes of SHA-256"},
        {{2048, 4096, 32, 4, M::mxfp4},
         509,
         digestsFor(509),
         "a 16384-byte header holds at most 508 tile digests, not 509; write the digests to the "
         "sidecar manifest instead"},
        {{128, 7168, 128, 8, M::fp8E4M3Block, std::nullopt, 128},
         508,
         digestsFor(508),
         "a 16384-byte header holds at most 507 tile digests, not 508; write the digests to the "
         "sidecar manifest instead"},
        // Values beyond the header's 32-bit fields are refused rather than truncated.
        {kCanonical, big, {}, "tileCount 4294967296 does not fit the header's 32-bit field (at most 4294967295)"},
        {{big, 4096, 32, 4, M::mxfp4},
         1,
         {},
         "rows 4294967296 does not fit the header's 32-bit field (at most 4294967295)"},
        {{2048, big, 32, 4, M::mxfp4},
         1,
         {},
         "cols 4294967296 does not fit the header's 32-bit field (at most 4294967295)"},
        {{4, big, big, 8, M::affine},
         1,
         {},
         "cols 4294967296 does not fit the header's 32-bit field (at most 4294967295)"},
        {{big * 4, 7168, 128, 8, M::fp8E4M3Block, std::nullopt, big * 2},
         1,
         {},
         "rows 17179869184 does not fit the header's 32-bit field (at most 4294967295)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        // The exception is caught by hand because its contents matter, not just its type. If
        // nothing is thrown, ADD_FAILURE reports the case and the loop goes on to the next.
        try {
            QTC::validateGeometry(c.geometry, c.tileCount, 0, TileContentKind::checkpointDerived, c.digests);
            ADD_FAILURE() << "accepted";
        } catch (const TileContainerError& error) {
            // Equality ties the error to its kind and detail, and what() ties down the prefix put
            // before the detail.
            EXPECT_EQ(error, TileContainerError::geometryUnsupported(c.detail));
            EXPECT_EQ(std::string(error.what()), "tile geometry is not supported: " + c.detail);
        }
    }
}

TEST(QuantizedTileGeometryTest, DigestTableLimitsAreInclusive) {
    // Version 2 fields end at byte 128, leaving (16384 - 128) / 32 = 508 digests. Version 3 fields
    // end at 160, leaving (16384 - 160) / 32 = 507. One more of either is in the refusal table.
    auto v2 = QTC::validateGeometry(kCanonical, 508, 0, TileContentKind::checkpointDerived, digestsFor(508));
    EXPECT_EQ(v2.tileDigests->size(), 508u);
    auto v3 = QTC::validateGeometry(kBlockFP8, 507, 0, TileContentKind::checkpointDerived, digestsFor(507));
    EXPECT_EQ(v3.formatVersion, 3u);
}

TEST(QuantizedTileGeometryTest, LargestThirtyTwoBitTileCountIsAccepted) {
    // 2^32 - 1 tiles of 4456448 bytes come to about 1.9 * 10^16, well inside a signed 64-bit
    // offset, so the header field is the limit that matters here.
    auto layout =
        QTC::validateGeometry(kCanonical, 4294967295, 0, TileContentKind::syntheticDeterministic, std::nullopt);
    EXPECT_EQ(layout.tileCount, 4294967295);
}

TEST(QuantizedTileGeometryTest, FeatureFlagSetOperations) {
    FeatureFlags flags{FeatureFlags::biases, FeatureFlags::tileDigests};
    EXPECT_EQ(flags.rawValue, 3u);
    EXPECT_TRUE(flags.contains(FeatureFlags::biases));
    EXPECT_FALSE(flags.contains(FeatureFlags::blockScales));
    // The union adds bit 8 to 3 and gives 11; the difference clears bit 1 and leaves tileDigests,
    // 2.
    EXPECT_EQ((flags | FeatureFlags::fp8E4M3Block).rawValue, 11u);
    EXPECT_EQ((flags - FeatureFlags::biases), FeatureFlags::tileDigests);
    EXPECT_EQ(FeatureFlags::known.rawValue, 15u);
}

}  // namespace
}  // namespace corvane
