// Writing complete synthetic MXFP4 tile containers.
#include <algorithm>
#include <optional>
#include <vector>

#include "platform/files/PositionalIO.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/containers/ReplacementFile.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::QuantizedTileContainer {
namespace {

// A positional write of a whole range, interrupted calls repeated. A write that makes no
// progress is a short transfer (the range's start, the bytes asked for, the bytes written).
void writeAll(const std::string& path, const PositionalTransfer& written, std::size_t length, std::uint64_t offset) {
    // The error number is judged before the byte count, so a call that failed after moving some
    // bytes is reported as a posix error and not as a short transfer.
    if (written.errorNumber != 0) {
        throw StorageCoreError::posix("pwrite", path, written.errorNumber);
    }
    if (written.bytes != length) {
        throw StorageCoreError::shortTransfer("pwrite", path, offset, static_cast<std::int64_t>(length),
                                              static_cast<std::int64_t>(written.bytes));
    }
}

}  // namespace

Layout writeSynthetic(const std::string& path, const TileGeometry& geometry, std::int64_t tileCount, std::uint64_t seed,
                      std::int64_t tilesPerWrite, bool uncached) {
    if (geometry.quantMode != TileQuantMode::mxfp4) {
        throw TileContainerError::geometryUnsupported("the synthetic writer produces mxfp4 content only; " +
                                                      std::string(name(geometry.quantMode)) +
                                                      " containers come from a converter");
    }
    // Validation runs before the replacement file exists, so a refused geometry leaves nothing on
    // disk.
    Layout layout = validateGeometry(geometry, tileCount, seed, TileContentKind::syntheticDeterministic, std::nullopt,
                                     tileAlignment);
    // Validation bounds tileCount x tileStride below 2^63, so no batch size below overflows.
    const auto stride = static_cast<std::size_t>(layout.tileStride);
    const auto packedBytes = static_cast<std::size_t>(geometry.packedBytesPerTile());
    const auto scaleBytes = static_cast<std::size_t>(geometry.scaleBytesPerTile());
    const auto scaleOffset = static_cast<std::size_t>(layout.scaleOffsetInTile);
    // With 10 tiles, a request for 0 gives batches of 1 and a request for 64 gives one batch of
    // 10, so the buffer is never larger than the tile data.
    const std::int64_t batchTiles = std::min(std::max<std::int64_t>(tilesPerWrite, 1), tileCount);

    containers::ReplacementFile file(path);
    const std::vector<std::uint8_t> header = headerBytes(layout);
    // The header goes through the plain descriptor at offset 0. Errors name the target path,
    // although the bytes land in the temporary file.
    writeAll(path, pwriteFull(file.descriptor(), header.data(), header.size(), 0), header.size(), 0);

    std::optional<UncachedFile> uncachedFile;
    if (uncached) {
        // On failure uncachedFile stays empty, and the loop below falls back to pwriteFull.
        try {
            uncachedFile.emplace(UncachedFile::overDescriptor(file.descriptor(), path));
        } catch (const std::exception&) {
            // Keeping the tiles out of the page cache is best effort.
        }
    }
    // One buffer serves every batch. The fills below touch only the packed and scale ranges, so
    // any gap in a tile keeps what the buffer held from the start.
    AlignedBuffer buffer(batchTiles * layout.tileStride, systemPageSize());
    const auto bytes = buffer.bytes();
    for (std::int64_t first = 0; first < tileCount; first += batchTiles) {
        // The last batch may be short: 10 tiles in batches of 4 are written as 4, 4 and 2.
        const std::int64_t count = std::min(batchTiles, tileCount - first);
        for (std::int64_t i = 0; i < count; ++i) {
            const auto tile = bytes.subspan(static_cast<std::size_t>(i) * stride, stride);
            // The seed takes the index within the container, first + i, not the place in the
            // buffer, so tilesPerWrite does not change the file's content.
            fillSyntheticPacked(tile.first(packedBytes), layout, first + i);
            fillSyntheticScales(tile.subspan(scaleOffset, scaleBytes), layout, first + i);
        }
        const std::size_t length = static_cast<std::size_t>(count) * stride;
        const std::uint64_t offset = layout.tileOffset(first);
        // Both routes yield a PositionalTransfer, so one check covers them.
        const PositionalTransfer written = uncachedFile ? uncachedFile->write(bytes.data(), length, offset).transfer
                                                        : pwriteFull(file.descriptor(), bytes.data(), length, offset);
        writeAll(path, written, length, offset);
    }
    // The uncached wrapper works over the descriptor that commit() closes, so it has to go first.
    uncachedFile.reset();
    file.commit();
    return layout;
}

}  // namespace corvane::QuantizedTileContainer
