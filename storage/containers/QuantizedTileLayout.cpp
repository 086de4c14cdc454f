// Geometry validation and layout derivation of the tile container, and a layout's
// derived sizes and offsets.
#include "storage/containers/QuantizedTileContainer.hpp"

#include <algorithm>
#include <limits>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane::QuantizedTileContainer {
namespace {

// Largest alignment accepted: keeps every hint and bound below far from 64-bit overflow.
constexpr std::int64_t kMaximumAlignment = std::int64_t{1} << 30;
// A file must end below this offset: 2^63 - 16384.
constexpr std::int64_t kFileOffsetLimit = std::numeric_limits<std::int64_t>::max() - 16383;
// Where the digest table starts in version-2 and version-3 headers.
constexpr std::int64_t kDigestTableOffsetV2 = 128;
// Both offsets have to agree with digestTableOffset in QuantizedTileHeader.cpp: here they decide
// how many digests fit, there they decide where the digests go.
constexpr std::int64_t kDigestTableOffsetV3 = 160;

std::string joinBits(std::span<const std::int64_t> bits) {
    std::string text;
    for (std::int64_t b : bits) {
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(b);
    }
    return text;
}

// Being noreturn lets callers use a value straight after the check that refused the bad case, as
// requireFit does when it dereferences its optional.
[[noreturn]] void refuseTileGeometry(const std::string& detail) {
    throw TileContainerError::geometryUnsupported(detail);
}

// A power of two has a single set bit, and subtracting 1 clears it and sets all the lower ones: 8
// & 7 is 0, but 12 & 11 is 8. Testing value > 0 first rules out zero, which would pass the bit
// test, and keeps the subtraction from overflowing.
bool isPowerOfTwo(std::int64_t value) { return value > 0 && (value & (value - 1)) == 0; }

// Every value that the header stores in a 32-bit field must fit it, or the encoded header
// would describe a different geometry.
void requireHeaderField(const char* field, std::int64_t value) {
    // Tests the upper limit only. validateGeometry has already refused zero and negative values
    // for the fields it passes here.
    if (value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        refuseTileGeometry(std::string(field) + " " + std::to_string(value) +
                           " does not fit the header's 32-bit field (at most 4294967295)");
    }
}

// Turns the result of a checked operation into an unsigned offset. An empty optional, meaning
// overflow, and a negative result are refused alike, with `what` naming the quantity in the
// message.
std::uint64_t requireFit(std::optional<std::int64_t> value, const char* what) {
    if (!value || *value < 0) {
        refuseTileGeometry(std::string("the layout's ") + what + " does not fit in a file offset");
    }
    return static_cast<std::uint64_t>(*value);
}

}  // namespace

// Checks the inputs and derives everything else in the layout from them. The order of the checks
// matters: positive extents come before the divisions and remainders, the overflow bound before
// any unchecked arithmetic on sizes, flags before the version, and the version before the room for
// digests. decodeHeader calls this too, so a rule tightened here also makes existing files that
// break it unreadable.
Layout validateGeometry(const TileGeometry& g, std::int64_t tileCount, std::uint64_t seed, TileContentKind contentKind,
                        const std::optional<std::vector<TileDigest>>& tileDigests, std::int64_t alignment) {
    const std::int64_t A = alignment;
    // The lower limit keeps the remainders by A below from dividing by zero. The upper one keeps
    // small multiples such as 3 * A and 8 * A far inside 64 bits.
    if (A < 1 || A > kMaximumAlignment) {
        refuseTileGeometry("alignment " + std::to_string(A) + " must be between 1 and " +
                           std::to_string(kMaximumAlignment) + " bytes");
    }
    const std::string mode(name(g.quantMode));

    // Positive extents.
    if (g.rows < 1 || g.cols < 1) {
        refuseTileGeometry("rows and cols must be positive");
    }
    if (tileCount < 1) {
        refuseTileGeometry("tileCount must be positive");
    }
    // The mode's bit widths.
    auto allowed = allowedBits(g.quantMode);
    if (std::find(allowed.begin(), allowed.end(), g.bits) == allowed.end()) {
        refuseTileGeometry("bits " + std::to_string(g.bits) + " is not supported; " + mode + " packs " +
                           joinBits(allowed));
    }
    // Group size.
    if (!isPowerOfTwo(g.groupSize)) {
        refuseTileGeometry("group size " + std::to_string(g.groupSize) + " must be a positive power of two");
    }
    if (g.quantMode == TileQuantMode::mxfp4 && g.groupSize != mxfp4GroupSize) {
        refuseTileGeometry("mxfp4 fixes the group size at 32, not " + std::to_string(g.groupSize));
    }
    // MX scales.
    if (g.quantMode != TileQuantMode::affine && g.scaleDType != TileScaleDType::uint8E8M0) {
        refuseTileGeometry(mode + " scales are uint8-e8m0, not " + std::string(name(g.scaleDType)));
    }
    // Fixed element widths.
    if (auto fixed = fixedBits(g.quantMode); fixed && g.bits != *fixed) {
        refuseTileGeometry(mode + " elements are " + std::to_string(*fixed) + "-bit, not " + std::to_string(g.bits) +
                           "-bit");
    }
    // Scale blocks.
    if (g.scaleBlockRows < 1) {
        refuseTileGeometry("scaleBlockRows must be positive");
    }
    // After this branch, a block-scale mode has scaleBlockRows above 1 and every other mode has
    // exactly 1. The feature flags and the version below depend on that pairing.
    if (isBlockScaleMode(g.quantMode)) {
        if (g.scaleBlockRows == 1) {
            refuseTileGeometry(mode +
                               " is a 2-D block-scale mode; scaleBlockRows is 1, which is the "
                               "one-scale-per-row-group layout the other modes already express");
        }
    } else if (g.scaleBlockRows != 1) {
        refuseTileGeometry(mode + " has one scale per row-group; scaleBlockRows " + std::to_string(g.scaleBlockRows) +
                           " needs a 2-D block-scale mode");
    }
    if (g.rows % g.scaleBlockRows != 0) {
        refuseTileGeometry("rows " + std::to_string(g.rows) + " must be a multiple of scaleBlockRows " +
                           std::to_string(g.scaleBlockRows) + "; partial final blocks are not supported");
    }
    // Affine scales are floating point.
    if (g.quantMode == TileQuantMode::affine && g.scaleDType == TileScaleDType::uint8E8M0) {
        refuseTileGeometry("affine scales are a floating-point type; e8m0 is an MX encoding");
    }
    // Whole groups.
    if (g.cols % g.groupSize != 0) {
        refuseTileGeometry("cols " + std::to_string(g.cols) + " must be a multiple of the group size " +
                           std::to_string(g.groupSize) + "; partial final groups are not supported");
    }
    // The whole file fits in a signed 64-bit offset.
    const std::int64_t elementBytesOfScale = elementBytes(g.scaleDType);
    // Each of these stays empty if a step that leads to it overflows. The failure is carried along
    // and reported once, below, instead of after each multiplication.
    std::optional<std::int64_t> packed;
    std::optional<std::int64_t> scales;
    std::optional<std::int64_t> fileBound;
    if (auto elements = checkedMultiply(g.rows, g.cols)) {
        if (auto packedBits = checkedMultiply(*elements, g.bits)) {
            // The division may drop a remainder here. The later check for whole 32-bit words per
            // row refuses such shapes, so for an accepted layout the byte count is exact.
            packed = *packedBits / 8;
        }
    }
    // One scale covers scaleBlockRows rows by groupSize columns. For example, 64 rows by 128
    // columns with blocks of 16 rows and groups of 32 give 4 * 4 = 16 scales. Both divisions are
    // exact, as the remainders were checked above.
    if (auto scaleCount = checkedMultiply(g.rows / g.scaleBlockRows, g.cols / g.groupSize)) {
        scales = checkedMultiply(*scaleCount, elementBytesOfScale);
    }
    if (packed && scales) {
        // An upper bound for one tile: packed data, scales, and scales again for biases, which
        // have the same size. Biases are counted even for modes without them, which only makes the
        // bound stricter. The 3 * A covers the rounding of three regions, each of which adds less
        // than A.
        std::optional<std::int64_t> bound = checkedAdd(*scales, *packed);
        if (bound) bound = checkedAdd(*bound, *scales);
        if (bound) bound = checkedAdd(*bound, 3 * A);
        if (bound) fileBound = checkedMultiply(tileCount, *bound);
    }
    // The limit leaves space for the header. The largest bound accepted is 2^63 - 16385, and
    // adding 16384 gives 2^63 - 1, the largest signed offset.
    if (!fileBound || *fileBound >= kFileOffsetLimit) {
        refuseTileGeometry(std::to_string(tileCount) + " tiles of " + std::to_string(g.rows) + " x " +
                           std::to_string(g.cols) + " at " + std::to_string(g.bits) +
                           " bits do not fit in a file offset");
    }
    // Both optionals hold values here, because fileBound is set only when they do.
    const std::int64_t P = *packed;
    const std::int64_t S = *scales;
    // Affine mode stores one bias beside each scale, in the same element type, so the two arrays
    // are equally large.
    const std::int64_t biasBytes = g.quantMode == TileQuantMode::affine ? S : 0;

    // The header stores these in 32-bit fields.
    requireHeaderField("tileCount", tileCount);
    requireHeaderField("rows", g.rows);
    requireHeaderField("cols", g.cols);
    requireHeaderField("groupSize", g.groupSize);
    requireHeaderField("bits", g.bits);
    requireHeaderField("scaleBlockRows", g.scaleBlockRows);

    // Whole 32-bit words per row (cols and bits are below 2^32, so the product fits).
    if ((g.cols * g.bits) % 32 != 0) {
        refuseTileGeometry("cols " + std::to_string(g.cols) + " at " + std::to_string(g.bits) +
                           " bits is not a whole number of uint32 words per row");
    }
    // Sub-regions of the modes without 2-D blocks are already aligned.
    if (!isBlockScaleMode(g.quantMode)) {
        if (P % A != 0) {
            refuseTileGeometry("packed bytes per tile (" + std::to_string(P) + ") must be a multiple of " +
                               std::to_string(A) +
                               " so the scale sub-region starts aligned and can be adopted as its own "
                               "zero-copy array; try rows*cols*bits divisible by " +
                               std::to_string(8 * A));
        }
        if (S % A != 0) {
            refuseTileGeometry("scale bytes per tile (" + std::to_string(S) + ") must be a multiple of " +
                               std::to_string(A) + "; try rows*cols divisible by " +
                               std::to_string(A * g.groupSize / elementBytesOfScale));
        }
        if (g.quantMode == TileQuantMode::affine && biasBytes % A != 0) {
            refuseTileGeometry("bias bytes per tile (" + std::to_string(biasBytes) + ") must be a multiple of " +
                               std::to_string(A) + " so the bias sub-region can be adopted as its own zero-copy array");
        }
    }

    // Region sizes and offsets. Each raised size is below its exact size plus A, so the
    // file-offset bound above keeps all of them, and the whole file, inside a file offset.
    Layout layout;
    layout.geometry = g;
    layout.tileCount = tileCount;
    layout.seed = seed;
    layout.contentKind = contentKind;
    // The regions of a tile lie in the order packed, scales, biases. As each size is a multiple of
    // A, each region and the next tile start at a multiple of A from the first tile. For modes
    // outside the block-scale group the rounding changes nothing.
    layout.packedRegionBytes = *roundUp(P, A);
    layout.scaleRegionBytes = *roundUp(S, A);
    const std::int64_t biasRegionBytes = *roundUp(biasBytes, A);
    layout.scaleOffsetInTile = layout.packedRegionBytes;
    // Left empty for other modes, so that having no biases stays distinct from an offset of 0.
    if (g.quantMode == TileQuantMode::affine) {
        layout.biasOffsetInTile = layout.packedRegionBytes + layout.scaleRegionBytes;
    }
    layout.tileStride = layout.packedRegionBytes + layout.scaleRegionBytes + biasRegionBytes;
    layout.firstTileOffset = static_cast<std::uint64_t>(headerLength);

    // Feature flags.
    if (g.quantMode == TileQuantMode::affine) layout.featureFlags.insert(FeatureFlags::biases);
    if (tileDigests) layout.featureFlags.insert(FeatureFlags::tileDigests);
    // By the pairing established above, this flag and the next are set together or not at all.
    if (g.scaleBlockRows != 1) layout.featureFlags.insert(FeatureFlags::blockScales);
    if (isBlockScaleMode(g.quantMode)) layout.featureFlags.insert(FeatureFlags::fp8E4M3Block);

    // The version the content requires.
    if (isBlockScaleMode(g.quantMode) || g.scaleBlockRows != 1) {
        layout.formatVersion = 3;
    } else if (g.isCanonicalMXFP4() && layout.featureFlags.isEmpty() &&
               contentKind == TileContentKind::syntheticDeterministic) {
        layout.formatVersion = 1;
    } else {
        layout.formatVersion = 2;
    }

    // Digests.
    if (tileDigests) {
        const auto count = static_cast<std::int64_t>(tileDigests->size());
        // The header stores no separate digest count, so there must be exactly one per tile.
        if (count != tileCount) {
            refuseTileGeometry(std::to_string(count) + " digests for " + std::to_string(tileCount) + " tiles");
        }
        for (const TileDigest& digest : *tileDigests) {
            if (static_cast<std::int64_t>(digest.size()) != digestBytes) {
                refuseTileGeometry("every tile digest must be 32 bytes of SHA-256");
            }
        }
        const std::int64_t tableOffset = layout.formatVersion == 3 ? kDigestTableOffsetV3 : kDigestTableOffsetV2;
        const std::int64_t room = (headerLength - tableOffset) / digestBytes;
        // The limit depends on the version chosen above: 508 digests in version 2 and 507 in
        // version 3, whose fixed fields take 32 bytes more.
        if (tileCount > room) {
            refuseTileGeometry("a 16384-byte header holds at most " + std::to_string(room) + " tile digests, not " +
                               std::to_string(tileCount) + "; write the digests to the sidecar manifest instead");
        }
        layout.tileDigests = tileDigests;
    }
    return layout;
}

std::uint64_t Layout::payloadBytes() const { return requireFit(checkedMultiply(tileCount, tileStride), "payload"); }

// Covers the header as well as the tiles, since firstTileOffset is where the payload begins. The
// sum is unsigned, so it must also be compared with the signed maximum that file offsets can
// reach.
std::uint64_t Layout::fileBytes() const {
    std::uint64_t payload = payloadBytes();
    auto total = checkedAdd(firstTileOffset, payload);
    if (!total || *total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuseTileGeometry("the layout's file size does not fit in a file offset");
    }
    return *total;
}

std::int64_t Layout::totalRows() const {
    auto rows = checkedMultiply(tileCount, geometry.rows);
    if (!rows) {
        refuseTileGeometry("the layout's total rows do not fit in 64 bits");
    }
    return *rows;
}

// Tile 0 begins at firstTileOffset and each later one a stride further on. With a first offset of
// 16384 and a stride of 49152, tile 2 begins at 16384 + 2 * 49152 = 114688.
std::uint64_t Layout::tileOffset(std::int64_t index) const {
    if (index < 0) {
        refuseTileGeometry("tile index " + std::to_string(index) + " is negative");
    }
    std::uint64_t within = requireFit(checkedMultiply(index, tileStride), "tile offset");
    auto offset = checkedAdd(firstTileOffset, within);
    if (!offset) {
        refuseTileGeometry("the layout's tile offset does not fit in a file offset");
    }
    return *offset;
}

RegionDescriptor Layout::region(std::int64_t index, std::uint64_t sourceID) const {
    RegionDescriptor descriptor;
    // Runs first because it throws on a negative index, which the cast to uint64 below would turn
    // into a huge identity.
    descriptor.offset = tileOffset(index);
    descriptor.identity.sourceID = sourceID;
    descriptor.identity.index = static_cast<std::uint64_t>(index);
    // Spans the whole stride, so one region takes in the tile's packed data, scales, any biases
    // and the padding between them.
    descriptor.length = tileStride;
    return descriptor;
}

}  // namespace corvane::QuantizedTileContainer
