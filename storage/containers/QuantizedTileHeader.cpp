// Encoding and decoding of the tile container's 16 KiB header.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/text/EscapedExcerpt.hpp"
#include "storage/containers/HeaderFields.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::QuantizedTileContainer {
namespace {

using containers::loadU32;
using containers::loadU64;
using containers::lowerHex;
using containers::storeU32;
using containers::storeU64;

// Field offsets of the header.
constexpr std::size_t kVersionAt = 8;
// From here on each offset is the previous one plus the previous field's width, such as 12 + 4 =
// 16 for a 32-bit field or 32 + 8 = 40 for a 64-bit one. encodeHeader and decodeHeader share these
// constants, so moving one changes both directions at once and leaves existing files unreadable.
constexpr std::size_t kHeaderLengthAt = 12;
constexpr std::size_t kTileCountAt = 16;
constexpr std::size_t kRowsAt = 20;
constexpr std::size_t kColsAt = 24;
constexpr std::size_t kGroupSizeAt = 28;
constexpr std::size_t kPackedBytesAt = 32;
constexpr std::size_t kScaleBytesAt = 40;
constexpr std::size_t kScaleOffsetAt = 48;
constexpr std::size_t kTileStrideAt = 56;
constexpr std::size_t kFirstTileAt = 64;
constexpr std::size_t kSeedAt = 72;
// Version 1 stops at byte 80, where the seed ends (72 + 8). The fields from here to the reserved
// word at 124 are written and read for versions 2 and 3 only.
constexpr std::size_t kQuantModeAt = 80;
constexpr std::size_t kBitsAt = 84;
constexpr std::size_t kContentKindAt = 88;
constexpr std::size_t kFeatureFlagsAt = 92;
constexpr std::size_t kBiasBytesAt = 96;
constexpr std::size_t kBiasOffsetAt = 104;
// Holds the byte offset of the digest table, not the table itself; zero means that there is none.
constexpr std::size_t kDigestTableAt = 112;
constexpr std::size_t kScaleDTypeAt = 120;
constexpr std::size_t kReservedV2At = 124;
// Version 3 only. In version 2 the digest table begins at this same byte, so the version must be
// known before bytes 128 to 159 are interpreted.
constexpr std::size_t kScaleBlockRowsAt = 128;
// A 64-bit field at an offset that is not a multiple of 8. It has to go through loadU64 and
// storeU64 on the byte span; a struct laid over the buffer would pad before it.
constexpr std::size_t kPackedRegionAt = 132;
constexpr std::size_t kScaleRegionAt = 140;
constexpr std::size_t kReservedV3WordAt = 148;
constexpr std::size_t kReservedV3LongAt = 152;

// The table follows the last fixed field directly: 124 + 4 = 128 in version 2, and 152 + 8 = 160
// in version 3. The result means something only for those two versions, because a version-1 header
// has no table.
constexpr std::uint64_t digestTableOffset(std::uint32_t version) { return version == 3 ? 160 : 128; }

constexpr auto kHeaderSize = static_cast<std::size_t>(headerLength);

// Narrows a signed layout value for a 32-bit field, and throws where a plain cast would wrap
// silently. 4294967295 passes, while 4294967296 would otherwise be stored as 0 and -1 as
// 4294967295.
std::uint32_t field32(const char* name, std::int64_t value) {
    if (value < 0 || value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        throw TileContainerError::geometryUnsupported(std::string(name) + " " + std::to_string(value) +
                                                      " does not fit the header's 32-bit field (at most 4294967295)");
    }
    return static_cast<std::uint32_t>(value);
}

// Needs only the sign test, since every non-negative int64 fits in a uint64.
std::uint64_t field64(const char* name, std::int64_t value) {
    if (value < 0) {
        throw TileContainerError::geometryUnsupported(std::string(name) + " " + std::to_string(value) + " is negative");
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

// Works in two passes: it first converts and checks all the values, then stores them. Only the
// version's own fields and digests are written, and the remaining bytes keep what the caller had
// there, so a caller that wants a reproducible header passes a zeroed buffer, as headerBytes does.
void encodeHeader(const Layout& layout, std::span<std::uint8_t> buffer) {
    if (buffer.size() != kHeaderSize) {
        throw std::invalid_argument("a tile container header buffer must be 16384 bytes, not " +
                                    std::to_string(buffer.size()));
    }
    const TileGeometry& g = layout.geometry;
    const std::uint32_t version = layout.formatVersion;
    // Check everything before writing anything, so a refused layout leaves the buffer alone.
    const std::uint32_t tileCount = field32("tileCount", layout.tileCount);
    const std::uint32_t rows = field32("rows", g.rows);
    const std::uint32_t cols = field32("cols", g.cols);
    const std::uint32_t groupSize = field32("groupSize", g.groupSize);
    const std::uint32_t bits = field32("bits", g.bits);
    const std::uint32_t scaleBlockRows = field32("scaleBlockRows", g.scaleBlockRows);
    const std::uint64_t packedBytes = field64("packed bytes per tile", g.packedBytesPerTile());
    const std::uint64_t scaleBytes = field64("scale bytes per tile", g.scaleBytesPerTile());
    const std::uint64_t biasBytes = field64("bias bytes per tile", g.biasBytesPerTile());
    const std::uint64_t scaleOffset = field64("scaleOffsetInTile", layout.scaleOffsetInTile);
    const std::uint64_t stride = field64("tileStride", layout.tileStride);
    // Modes without biases have no bias offset, and the header writes that as 0. decodeHeader
    // applies the same value_or(0) to the derived layout before it compares the two.
    const std::uint64_t biasOffset = field64("biasOffsetInTile", layout.biasOffsetInTile.value_or(0));
    const std::uint64_t packedRegion = field64("packedRegionBytes", layout.packedRegionBytes);
    const std::uint64_t scaleRegion = field64("scaleRegionBytes", layout.scaleRegionBytes);
    // This must come before the digest checks, because digestTableOffset gives an answer for any
    // number, including versions that do not exist.
    if (std::find(supportedVersions.begin(), supportedVersions.end(), version) == supportedVersions.end()) {
        throw TileContainerError::unsupportedVersion(version);
    }
    const bool hasDigests = layout.featureFlags.contains(FeatureFlags::tileDigests);
    const std::uint64_t tableOffset = hasDigests ? digestTableOffset(version) : 0;
    if (layout.tileDigests) {
        // Room is counted in whole digests. With 32-byte digests, version 2 has (16384 - 128) / 32
        // = 508 slots and version 3 has (16384 - 160) / 32 = 507. The copy at the end of the
        // function has no bounds check of its own and relies on this one.
        std::uint64_t room = (kHeaderSize - digestTableOffset(version)) / digestBytes;
        bool fits = layout.tileDigests->size() <= room;
        for (const TileDigest& digest : *layout.tileDigests) {
            fits = fits && static_cast<std::int64_t>(digest.size()) == digestBytes;
        }
        if (!fits) {
            throw TileContainerError::geometryUnsupported(
                "the layout's tile digests do not fit the header's digest table");
        }
    }

    std::copy(magic.begin(), magic.end(), buffer.begin());
    storeU32(buffer, kVersionAt, version);
    storeU32(buffer, kHeaderLengthAt, static_cast<std::uint32_t>(headerLength));
    storeU32(buffer, kTileCountAt, tileCount);
    storeU32(buffer, kRowsAt, rows);
    storeU32(buffer, kColsAt, cols);
    storeU32(buffer, kGroupSizeAt, groupSize);
    storeU64(buffer, kPackedBytesAt, packedBytes);
    storeU64(buffer, kScaleBytesAt, scaleBytes);
    storeU64(buffer, kScaleOffsetAt, scaleOffset);
    storeU64(buffer, kTileStrideAt, stride);
    storeU64(buffer, kFirstTileAt, layout.firstTileOffset);
    storeU64(buffer, kSeedAt, layout.seed);
    // A version-1 header has nowhere to record mode, bits, content kind, flags or digests.
    // validateGeometry picks version 1 only when these have the values that decodeHeader fills in
    // for it, so nothing is lost by stopping here.
    if (version == 1) {
        return;
    }
    storeU32(buffer, kQuantModeAt, rawValue(g.quantMode));
    storeU32(buffer, kBitsAt, bits);
    storeU32(buffer, kContentKindAt, rawValue(layout.contentKind));
    storeU32(buffer, kFeatureFlagsAt, layout.featureFlags.rawValue);
    storeU64(buffer, kBiasBytesAt, biasBytes);
    storeU64(buffer, kBiasOffsetAt, biasOffset);
    storeU64(buffer, kDigestTableAt, tableOffset);
    storeU32(buffer, kScaleDTypeAt, rawValue(g.scaleDType));
    // Reserved words are written as explicit zeros because decodeHeader refuses a header in which
    // they are anything else.
    storeU32(buffer, kReservedV2At, 0);
    if (version == 3) {
        storeU32(buffer, kScaleBlockRowsAt, scaleBlockRows);
        storeU64(buffer, kPackedRegionAt, packedRegion);
        storeU64(buffer, kScaleRegionAt, scaleRegion);
        storeU32(buffer, kReservedV3WordAt, 0);
        storeU64(buffer, kReservedV3LongAt, 0);
    }
    if (layout.tileDigests) {
        // Digests are stored back to back with no count or separator. The reader takes the number
        // from tileCount and finds digest i at the table offset plus i * digestBytes, so their
        // order must be the tile order.
        auto position = buffer.begin() + static_cast<std::ptrdiff_t>(digestTableOffset(version));
        for (const TileDigest& digest : *layout.tileDigests) {
            position = std::copy(digest.begin(), digest.end(), position);
        }
    }
}

// Starts from zeros so that the bytes encodeHeader does not write are the same each time for the
// same layout.
std::vector<std::uint8_t> headerBytes(const Layout& layout) {
    std::vector<std::uint8_t> bytes(kHeaderSize, 0);
    encodeHeader(layout, bytes);
    return bytes;
}

// Rebuilds a layout by deriving it again instead of copying stored numbers. Only the inputs
// (extents, mode, bits, seed, kind, digests) are taken from the bytes; validateGeometry computes
// sizes, offsets, flags and version from them, and each stored copy of those must then match. A
// returned layout therefore agrees with both the header and the current layout rules.
Layout decodeHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) {
        throw TileContainerError::malformedHeader("header is " + std::to_string(bytes.size()) + " bytes, not 16384");
    }
    // A longer span is accepted and cut here, so the bounds checks below are against the header
    // alone and not against tile data that may follow it.
    bytes = bytes.first(kHeaderSize);

    // Compared as bytes; a mismatch is quoted escaped, so garbage never reaches a terminal raw.
    const std::string_view foundMagic(reinterpret_cast<const char*>(bytes.data()), magic.size());
    if (foundMagic != magic) {
        throw TileContainerError::badMagic(escapedExcerpt(foundMagic));
    }
    const std::uint32_t version = loadU32(bytes, kVersionAt);
    if (std::find(supportedVersions.begin(), supportedVersions.end(), version) == supportedVersions.end()) {
        throw TileContainerError::unsupportedVersion(version);
    }
    const std::uint32_t length = loadU32(bytes, kHeaderLengthAt);
    if (length != headerLength) {
        throw TileContainerError::malformedHeader("header length " + std::to_string(length) + " != 16384");
    }

    // Unsigned 32-bit fields widen into int64 without loss and cannot turn negative. Zero is still
    // possible here, and validateGeometry refuses it.
    const std::int64_t tileCount = loadU32(bytes, kTileCountAt);
    TileGeometry geometry;
    geometry.rows = loadU32(bytes, kRowsAt);
    geometry.cols = loadU32(bytes, kColsAt);
    geometry.groupSize = loadU32(bytes, kGroupSizeAt);
    const std::uint64_t seed = loadU64(bytes, kSeedAt);

    // These defaults are the values for a version-1 header, which lacks the fields. They still
    // take part in the comparisons below, so a version-1 file has to derive a layout with no
    // biases and no feature flags.
    TileContentKind contentKind = TileContentKind::syntheticDeterministic;
    FeatureFlags storedFlags;
    std::uint64_t storedBiasBytes = 0;
    std::uint64_t storedBiasOffset = 0;
    std::uint64_t storedPackedRegion = 0;
    std::uint64_t storedScaleRegion = 0;
    // An absent optional and an empty vector differ: validateGeometry sets the tileDigests flag as
    // soon as the optional has a value.
    std::optional<std::vector<TileDigest>> digests;

    // Version 1 implies these four settings instead of storing them. Group size is still read from
    // the header, and validateGeometry refuses it if it is not the one that mxfp4 fixes.
    if (version == 1) {
        geometry.bits = 4;
        geometry.quantMode = TileQuantMode::mxfp4;
        geometry.scaleDType = TileScaleDType::uint8E8M0;
        geometry.scaleBlockRows = 1;
    } else {
        const std::uint32_t rawMode = loadU32(bytes, kQuantModeAt);
        const std::uint32_t rawKind = loadU32(bytes, kContentKindAt);
        const std::uint32_t rawFlags = loadU32(bytes, kFeatureFlagsAt);
        const std::uint32_t rawScaleType = loadU32(bytes, kScaleDTypeAt);
        const std::uint32_t reserved = loadU32(bytes, kReservedV2At);
        const auto mode = tileQuantModeFromRaw(rawMode);
        if (!mode) {
            throw TileContainerError::malformedHeader("unknown quantization mode " + std::to_string(rawMode));
        }
        const auto kind = tileContentKindFromRaw(rawKind);
        if (!kind) {
            throw TileContainerError::malformedHeader("unknown content kind " + std::to_string(rawKind));
        }
        if (rawFlags > FeatureFlags::known.rawValue) {
            throw TileContainerError::malformedHeader("feature flags 0x" + lowerHex(rawFlags) +
                                                      " include bits this build does not implement (known: 0x" +
                                                      lowerHex(FeatureFlags::known.rawValue) + ")");
        }
        const auto scaleType = tileScaleDTypeFromRaw(rawScaleType);
        if (!scaleType) {
            throw TileContainerError::malformedHeader("unknown scale element type " + std::to_string(rawScaleType));
        }
        // Refusing nonzero reserved words keeps them available: if a later format gives them a
        // meaning, this reader rejects such a file instead of ignoring the new field.
        if (reserved != 0) {
            throw TileContainerError::malformedHeader("reserved header word is " + std::to_string(reserved) +
                                                      ", not zero");
        }
        storedFlags = FeatureFlags(rawFlags);
        // The flag must be set exactly when the mode is affine. Affine without the flag and mxfp4
        // with it are both refused.
        if (storedFlags.contains(FeatureFlags::biases) != (*mode == TileQuantMode::affine)) {
            throw TileContainerError::malformedHeader("the biases feature flag disagrees with mode " +
                                                      std::string(name(*mode)));
        }
        geometry.quantMode = *mode;
        geometry.scaleDType = *scaleType;
        // Taken unchecked at this point; validateGeometry tests it against the widths that the
        // mode allows.
        geometry.bits = loadU32(bytes, kBitsAt);
        contentKind = *kind;
        storedBiasBytes = loadU64(bytes, kBiasBytesAt);
        storedBiasOffset = loadU64(bytes, kBiasOffsetAt);

        if (version == 2) {
            if (rawFlags > (FeatureFlags::biases | FeatureFlags::tileDigests).rawValue) {
                throw TileContainerError::malformedHeader("version 2 sets a version-3 feature flag (0x" +
                                                          lowerHex(rawFlags) + ") it has no field for");
            }
            // Version 2 has no scaleBlockRows field, and 1 means one scale per row-group. A
            // block-scale mode declared in a version-2 header is therefore refused by
            // validateGeometry, which does not accept 1 for such a mode.
            geometry.scaleBlockRows = 1;
        } else {
            if (loadU32(bytes, kReservedV3WordAt) != 0 || loadU64(bytes, kReservedV3LongAt) != 0) {
                throw TileContainerError::malformedHeader("reserved version-3 header words are not zero");
            }
            geometry.scaleBlockRows = loadU32(bytes, kScaleBlockRowsAt);
            storedPackedRegion = loadU64(bytes, kPackedRegionAt);
            storedScaleRegion = loadU64(bytes, kScaleRegionAt);
        }

        const std::uint64_t tableOffset = loadU64(bytes, kDigestTableAt);
        if (storedFlags.contains(FeatureFlags::tileDigests)) {
            const std::uint64_t expected = digestTableOffset(version);
            // The offset is fixed by the version, so the stored value is only confirmed: 128 for
            // version 2, 160 for version 3. This also keeps tableOffset small in the sum below.
            if (tableOffset != expected) {
                throw TileContainerError::malformedHeader("digest table offset " + std::to_string(tableOffset) +
                                                          " != " + std::to_string(expected));
            }
            // tileCount is below 2^32, so the table's end fits comfortably in 64 bits.
            const std::uint64_t tableEnd =
                tableOffset + static_cast<std::uint64_t>(digestBytes) * static_cast<std::uint64_t>(tileCount);
            // Must precede the reserve and the loop. A count such as 4294967295 would otherwise
            // request a huge allocation and take subspans beyond the end of the header.
            if (tableEnd > kHeaderSize) {
                throw TileContainerError::malformedHeader("a digest table for " + std::to_string(tileCount) +
                                                          " tiles does not fit in the header");
            }
            digests.emplace();
            digests->reserve(static_cast<std::size_t>(tileCount));
            for (std::int64_t i = 0; i < tileCount; ++i) {
                auto at = bytes.subspan(tableOffset + static_cast<std::size_t>(i * digestBytes),
                                        static_cast<std::size_t>(digestBytes));
                digests->emplace_back(at.begin(), at.end());
            }
        } else if (tableOffset != 0) {
            throw TileContainerError::malformedHeader("a digest table offset is set but the feature flag is not");
        }
    }

    // The header does not record an alignment, so tileAlignment is assumed. A block-scale
    // container whose regions were padded to another alignment fails the stride or region
    // comparison below if its sizes come out different.
    Layout layout = validateGeometry(geometry, tileCount, seed, contentKind, digests, tileAlignment);

    const std::uint64_t storedPacked = loadU64(bytes, kPackedBytesAt);
    const std::uint64_t storedScales = loadU64(bytes, kScaleBytesAt);
    const std::uint64_t storedScaleOffset = loadU64(bytes, kScaleOffsetAt);
    const std::uint64_t storedStride = loadU64(bytes, kTileStrideAt);
    const std::uint64_t storedFirstTile = loadU64(bytes, kFirstTileAt);
    // A validated layout's sizes are all non-negative and fit in 64 bits.
    const auto u = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
    const std::uint64_t derivedPacked = u(geometry.packedBytesPerTile());
    const std::uint64_t derivedScales = u(geometry.scaleBytesPerTile());
    const std::uint64_t derivedBiasBytes = u(geometry.biasBytesPerTile());
    const std::uint64_t derivedBiasOffset = u(layout.biasOffsetInTile.value_or(0));
    // All seven pairs are tested together and reported in one message, so a single failure shows
    // every stored value beside the expected one.
    if (storedPacked != derivedPacked || storedScales != derivedScales ||
        storedScaleOffset != u(layout.scaleOffsetInTile) || storedStride != u(layout.tileStride) ||
        storedFirstTile != layout.firstTileOffset || storedBiasBytes != derivedBiasBytes ||
        storedBiasOffset != derivedBiasOffset) {
        const auto pair = [](std::uint64_t stored, std::uint64_t derived) {
            return std::to_string(stored) + " (expected " + std::to_string(derived) + ")";
        };
        throw TileContainerError::malformedHeader(
            "header fields contradict the geometry: packed " + pair(storedPacked, derivedPacked) + ", scales " +
            pair(storedScales, derivedScales) + ", scaleOffset " +
            pair(storedScaleOffset, u(layout.scaleOffsetInTile)) + ", stride " +
            pair(storedStride, u(layout.tileStride)) + ", firstTile " + pair(storedFirstTile, layout.firstTileOffset) +
            ", biasBytes " + pair(storedBiasBytes, derivedBiasBytes) + ", biasOffset " +
            pair(storedBiasOffset, derivedBiasOffset));
    }
    // Only version 3 stores region sizes, because only block-scale modes may need padding. In the
    // other modes validateGeometry demands sizes that are already multiples of the alignment, so
    // region size and exact size are equal.
    if (version == 3 &&
        (storedPackedRegion != u(layout.packedRegionBytes) || storedScaleRegion != u(layout.scaleRegionBytes))) {
        throw TileContainerError::malformedHeader(
            "header sub-region sizes contradict the geometry: packed region " + std::to_string(storedPackedRegion) +
            " (expected " + std::to_string(layout.packedRegionBytes) + "), scale region " +
            std::to_string(storedScaleRegion) + " (expected " + std::to_string(layout.scaleRegionBytes) + ")");
    }
    // Each content has exactly one accepted version. A canonical mxfp4 layout with synthetic
    // content and no flags must be version 1, so the same content labelled version 2 is refused
    // even though its fields are consistent.
    if (version != layout.formatVersion) {
        throw TileContainerError::malformedHeader("file declares version " + std::to_string(version) +
                                                  " but its contents are a version " +
                                                  std::to_string(layout.formatVersion) + " container");
    }
    // Compares the whole set of flags, so a missing flag is refused just like an extra one.
    if (storedFlags != layout.featureFlags) {
        throw TileContainerError::malformedHeader("feature flags 0x" + lowerHex(storedFlags.rawValue) +
                                                  " contradict the geometry (expected 0x" +
                                                  lowerHex(layout.featureFlags.rawValue) + ")");
    }
    return layout;
}

}  // namespace corvane::QuantizedTileContainer
