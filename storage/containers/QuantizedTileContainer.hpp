// The quantized tile container ("CRVNTIL1"): a 16 KiB little-endian header followed by
// equal tiles whose packed, scale and bias sub-regions each start on a 16 KiB boundary.
// Constants, the derived layout, geometry validation, header coding and layout readers.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/containers/RegionDescriptor.hpp"
#include "storage/containers/TileContainerError.hpp"
#include "storage/containers/TileEncoding.hpp"
#include "storage/containers/TileGeometry.hpp"

namespace corvane::QuantizedTileContainer {

inline constexpr std::string_view magic = "CRVNTIL1";
inline constexpr std::uint32_t oldestVersion = 1;
inline constexpr std::uint32_t currentVersion = 3;
inline constexpr std::array<std::uint32_t, 3> supportedVersions{1, 2, 3};
inline constexpr std::int64_t headerLength = 16384;
inline constexpr std::int64_t tileAlignment = 16384;
inline constexpr std::int64_t digestBytes = 32;
inline constexpr std::int64_t mxfp4GroupSize = 32;
inline constexpr std::uint8_t syntheticScaleBase = 100;
inline constexpr std::uint8_t syntheticScaleSpan = 41;

// The options a header declares, as a set over a 32-bit raw value.
struct FeatureFlags {
    std::uint32_t rawValue = 0;

    constexpr FeatureFlags() = default;
    constexpr explicit FeatureFlags(std::uint32_t raw) : rawValue(raw) {}
    // The union of the listed flags.
    constexpr FeatureFlags(std::initializer_list<FeatureFlags> flags) {
        for (FeatureFlags flag : flags) {
            rawValue |= flag.rawValue;
        }
    }

    constexpr bool contains(FeatureFlags other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr void insert(FeatureFlags other) { rawValue |= other.rawValue; }
    constexpr void remove(FeatureFlags other) { rawValue &= ~other.rawValue; }

    friend constexpr FeatureFlags operator|(FeatureFlags a, FeatureFlags b) {
        return FeatureFlags(a.rawValue | b.rawValue);
    }
    friend constexpr FeatureFlags operator&(FeatureFlags a, FeatureFlags b) {
        return FeatureFlags(a.rawValue & b.rawValue);
    }
    friend constexpr FeatureFlags operator^(FeatureFlags a, FeatureFlags b) {
        return FeatureFlags(a.rawValue ^ b.rawValue);
    }
    friend constexpr FeatureFlags operator-(FeatureFlags a, FeatureFlags b) {
        return FeatureFlags(a.rawValue & ~b.rawValue);
    }
    friend constexpr bool operator==(FeatureFlags, FeatureFlags) = default;

    static const FeatureFlags biases;
    static const FeatureFlags tileDigests;
    static const FeatureFlags blockScales;
    static const FeatureFlags fp8E4M3Block;
    static const FeatureFlags known;
};

inline constexpr FeatureFlags FeatureFlags::biases{1u};
inline constexpr FeatureFlags FeatureFlags::tileDigests{2u};
inline constexpr FeatureFlags FeatureFlags::blockScales{4u};
inline constexpr FeatureFlags FeatureFlags::fp8E4M3Block{8u};
inline constexpr FeatureFlags FeatureFlags::known{15u};

// One tile's SHA-256 as recorded in a header (32 bytes in a valid layout).
using TileDigest = std::vector<std::uint8_t>;

// A container's layout as derived from its geometry; see validateGeometry.
struct Layout {
    TileGeometry geometry;
    std::int64_t tileCount = 0;
    std::uint64_t seed = 0;
    std::int64_t scaleOffsetInTile = 0;
    std::int64_t tileStride = 0;
    std::uint64_t firstTileOffset = 0;
    std::optional<std::int64_t> biasOffsetInTile;
    TileContentKind contentKind = TileContentKind::syntheticDeterministic;
    FeatureFlags featureFlags;
    std::uint32_t formatVersion = 0;
    std::optional<std::vector<TileDigest>> tileDigests;
    std::int64_t packedRegionBytes = 0;
    std::int64_t scaleRegionBytes = 0;

    // The derived values below throw TileContainerError (geometryUnsupported) when a layout
    // that did not come from validation cannot produce them (negative or overflowing values).

    // firstTileOffset + tileCount x tileStride: the least size of a complete file.
    std::uint64_t fileBytes() const;
    // tileCount x tileStride.
    std::uint64_t payloadBytes() const;
    // tileCount x rows.
    std::int64_t totalRows() const;
    // File offset of a tile (index not negative; not compared with tileCount).
    std::uint64_t tileOffset(std::int64_t index) const;
    // One tile as the buffer pool and the tile reader take regions: identity (sourceID,
    // index), the tile's offset and tileStride bytes.
    RegionDescriptor region(std::int64_t index, std::uint64_t sourceID) const;

    friend bool operator==(const Layout&, const Layout&) = default;
};

// Checks a geometry against the container's rules and derives the complete layout.
// `alignment` is the sub-region alignment (every file path passes tileAlignment).
// Throws TileContainerError (geometryUnsupported) naming the first rule that fails.
Layout validateGeometry(const TileGeometry& geometry, std::int64_t tileCount, std::uint64_t seed,
                        TileContentKind contentKind, const std::optional<std::vector<TileDigest>>& tileDigests,
                        std::int64_t alignment = tileAlignment);

// Writes a layout's header fields into a zero-filled buffer of headerLength bytes; nothing
// else of the buffer is touched. Throws TileContainerError (geometryUnsupported) for a layout
// whose values do not fit their header fields, and std::invalid_argument for a buffer that is
// not headerLength bytes long.
void encodeHeader(const Layout& layout, std::span<std::uint8_t> buffer);

// A fresh zero-filled header with the layout's fields written into it.
std::vector<std::uint8_t> headerBytes(const Layout& layout);

// Parses and checks a header held in memory and returns the layout it describes.
// Throws TileContainerError (badMagic, unsupportedVersion, malformedHeader,
// geometryUnsupported).
Layout decodeHeader(std::span<const std::uint8_t> bytes);

// For callers that fetched the header themselves: exactly headerLength bytes, decoded,
// and a file of `fileBytes` bytes that covers the layout. `path` names the file in errors.
Layout readLayout(std::span<const std::uint8_t> header, std::uint64_t fileBytes, const std::string& path);

// Reads and decodes the header of an open descriptor (a positional read at offset 0) and
// checks the file's size. The descriptor stays open and owned by the caller.
Layout readDescriptorLayout(int descriptor, const std::string& path);

// Opens the path read-only, reads its layout and closes the descriptor on every outcome.
Layout open(const std::string& path);

}  // namespace corvane::QuantizedTileContainer
