// Synthetic tile containers: every byte of every tile is a pure function of the container's
// seed and the tile's index, so a container of any size can be written from a geometry and
// any tile a reader returns can be regenerated and compared without the file. Also the
// check of checkpoint-derived tiles against the SHA-256 recorded in their header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::QuantizedTileContainer {

// Domain constants that separate a tile's packed stream from its scale stream. Fixed for
// every build that writes or verifies synthetic containers; changing them changes the content.
inline constexpr std::uint64_t syntheticPackedDomain = 0x5041434B45445F31ull;  // "PACKED_1"
inline constexpr std::uint64_t syntheticScaleDomain = 0x5343414C45535F31ull;   // "SCALES_1"

// The seeds of tile `tileIndex` (not negative) of a layout.
std::uint64_t packedTileSeed(const Layout& layout, std::int64_t tileIndex);
std::uint64_t scaleTileSeed(const Layout& layout, std::int64_t tileIndex);

// The first bytes of a tile's packed stream, as many as the buffer holds.
void fillSyntheticPacked(std::span<std::byte> buffer, const Layout& layout, std::int64_t tileIndex);
// A tile's scale bytes from the first one, as many as the buffer holds.
void fillSyntheticScales(std::span<std::byte> buffer, const Layout& layout, std::int64_t tileIndex);
// Scale byte `j` of the scale stream with seed `scaleSeed`: 100 to 140.
std::uint8_t syntheticScaleByte(std::uint64_t scaleSeed, std::int64_t j);

// Writes a complete synthetic MXFP4 container at `path` and returns its layout. The file is
// built beside the target and renamed over it once complete and flushed, so the path holds
// either its previous content or the whole new container. Tiles are generated `tilesPerWrite`
// at a time (1 when below 2) into one page-aligned buffer; `uncached` keeps the tile writes
// out of the page cache where the filesystem allows. Throws TileContainerError
// (geometryUnsupported) before touching anything, or StorageCoreError for failed system calls.
Layout writeSynthetic(const std::string& path, const TileGeometry& geometry, std::int64_t tileCount, std::uint64_t seed,
                      std::int64_t tilesPerWrite, bool uncached);

// Regenerates a synthetic tile and compares it with `tile`: nothing when it matches, else a
// text naming the first difference. Throws TileContainerError (contentKindMismatch) for content
// that cannot be regenerated.
std::optional<std::string> verifyTile(std::span<const std::byte> tile, const Layout& layout, std::int64_t tileIndex);
inline std::optional<std::string> verifyTile(std::span<const std::uint8_t> tile, const Layout& layout,
                                             std::int64_t tileIndex) {
    return verifyTile(std::as_bytes(tile), layout, tileIndex);
}

// Returns when the SHA-256 of the first tileStride bytes equals the digest recorded for the
// tile. Throws TileContainerError: contentKindMismatch, tileOutOfRange, truncated or
// digestMismatch.
void verifyTileDigest(std::span<const std::byte> tile, const Layout& layout, std::int64_t tileIndex);
inline void verifyTileDigest(std::span<const std::uint8_t> tile, const Layout& layout, std::int64_t tileIndex) {
    verifyTileDigest(std::as_bytes(tile), layout, tileIndex);
}

}  // namespace corvane::QuantizedTileContainer
