/*
 * Serves stacks of experts straight from the tile container, with nothing kept between requests
 * but scratch buffers and counters. The stack and gather operand calls all end in readStack, which
 * resolves the placements, reads the tiles they need and copies the runs out in request order.
 * Prefetch and run planning only consult the artifact's tile lookup. The shared scratch and the
 * unguarded counters are why two threads must not call it at once.
 */
#include "deepseek-v41/experts/DeepSeekV41ExpertReader.hpp"

#include <fcntl.h>

#include <cstring>
#include <map>
#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/UnitFiles.hpp"
#include "deepseek-v41/experts/ContainerGeometry.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane {

using v41::expertsError;

// The artifact must not be null, since the methods dereference it without asking.
DeepSeekV41ExpertReader::DeepSeekV41ExpertReader(std::shared_ptr<const DeepSeekV41BlockArtifact> artifact,
                                                 ModelFileAccess fileAccess, bool verifiesTileDigests,
                                                 v41experts::PositionalRead positionalRead)
    : artifact_(std::move(artifact)),
      fileAccess_(std::move(fileAccess)),
      verifiesTileDigests_(verifiesTileDigests),
      positionalRead_(std::move(positionalRead)) {}

// Steps run from cheap to costly: placements and sizes are settled before the container is opened,
// so a request that cannot be met fails without reading a tile.
MXFP4Weights DeepSeekV41ExpertReader::readStack(const Experts& experts, DeepSeekV41ExpertProjection projection) {
    if (experts.empty()) throw expertsError("expert reader: asked for no experts");
    std::vector<DeepSeekV41ExpertPlacement> placements;
    placements.reserve(experts.size());
    for (const std::int64_t expert : experts) placements.push_back(artifact_->placement(expert, projection));
    const DeepSeekV41ExpertPlacement& first = placements.front();
    for (const DeepSeekV41ExpertPlacement& placement : placements) {
        // The later steps take file, strides and run lengths from the first placement alone, so
        // the others have to agree with it.
        if (!v41experts::shareContainerGeometry(placement, first)) {
            throw expertsError("expert reader: one projection's experts do not share a container geometry");
        }
    }
    // Maps a tile to the stack positions it fills. Experts sharing a tile cost one read, an expert
    // asked twice is copied twice, and the ordered map makes the reads go up through the file.
    std::map<std::int64_t, std::vector<std::size_t>> byTile;
    for (std::size_t w = 0; w < placements.size(); ++w) byTile[placements[w].tile].push_back(w);

    const auto k = static_cast<std::int64_t>(experts.size());
    const auto packedTotal = checkedMultiply(k, first.packedBytes);
    const auto scaleTotal = checkedMultiply(k, first.scaleBytes);
    if (!packedTotal || !scaleTotal || first.packedBytes < 0 || first.scaleBytes < 0) {
        throw expertsError("expert reader: a stack of " + std::to_string(k) + " experts of " + first.fileReference +
                           " does not fit in 64 bits");
    }
    // The scratch buffers are kept from request to request: only growth is allocated (and zeroed).
    std::vector<std::byte>& packed = packedScratch_;
    std::vector<std::byte>& scales = scaleScratch_;
    packed.resize(static_cast<std::size_t>(*packedTotal));
    scales.resize(static_cast<std::size_t>(*scaleTotal));
    {
        // The inner scope ends the file's life before the stack is built.
        const v41::UnitFile file(fileAccess_, first.fileReference);
        const QuantizedTileContainer::Layout layout =
            QuantizedTileContainer::readDescriptorLayout(file.descriptor(), first.fileReference);
        // The container describes itself anew on each request. A stride or column count that
        // differs from the placements would make the offsets below point at the wrong bytes.
        if (layout.tileStride != first.tileStride || layout.geometry.cols != first.columns) {
            throw expertsError("expert reader: " + first.fileReference + " no longer describes the tiles " +
                               "the manifest was reconciled against");
        }
        // Tiles are read at routed, scattered offsets: no read-ahead past them.
        (void)::posix_fadvise(file.descriptor(), 0, 0, POSIX_FADV_RANDOM);
        std::vector<std::byte>& tile = tileScratch_;
        // At least one byte, so the buffer exists even for a zero stride, which is refused inside
        // the loop.
        tile.resize(static_cast<std::size_t>(std::max<std::int64_t>(layout.tileStride, 1)));
        for (const auto& [tileIndex, positions] : byTile) {
            // The tile's range is firstTileOffset + stride * index, each step checked for
            // overflow. With first offset 4096, stride 1000 and index 3 it runs from 7096 to 8096.
            // The end must also fit in a signed 64-bit file offset, and a negative index is tested
            // by itself because the cast would turn it into a huge one.
            const auto span =
                checkedMultiply(static_cast<std::uint64_t>(layout.tileStride), static_cast<std::uint64_t>(tileIndex));
            const auto offset = span ? checkedAdd(layout.firstTileOffset, *span) : std::nullopt;
            const auto end = offset ? checkedAdd(*offset, static_cast<std::uint64_t>(layout.tileStride)) : std::nullopt;
            if (layout.tileStride == 0 || tileIndex < 0 || !end || *end > static_cast<std::uint64_t>(INT64_MAX)) {
                throw expertsError("expert reader: " + first.fileReference + " has an unrepresentable read range");
            }
            v41experts::readExactly(file.descriptor(), first.fileReference, *offset, layout.tileStride, tile.data(),
                                    positionalRead_);
            ++tileReads_;
            // Runs before the copies and covers the whole stride, not just the runs in use. The
            // tile has already been counted as read by then.
            if (verifiesTileDigests_) {
                TileDigestPolicy::verifyTile(
                    {reinterpret_cast<const std::uint8_t*>(tile.data()), static_cast<std::size_t>(layout.tileStride)},
                    layout, tileIndex);
            }
            for (const std::size_t w : positions) {
                const DeepSeekV41ExpertPlacement& p = placements[w];
                // Position w in the request picks the destination, whatever order the tiles arrive
                // in: with 512 packed bytes per expert, w = 2 starts at byte 1024. Equal run
                // lengths, checked above, keep the slots from overlapping.
                std::memcpy(packed.data() + w * static_cast<std::size_t>(p.packedBytes),
                            tile.data() + p.packedOffsetInTile, static_cast<std::size_t>(p.packedBytes));
                std::memcpy(scales.data() + w * static_cast<std::size_t>(p.scaleBytes),
                            tile.data() + p.scaleOffsetInTile, static_cast<std::size_t>(p.scaleBytes));
            }
        }
    }
    // Reached only when all tiles were read, so a failed request adds nothing here although its
    // tiles may have raised tileReads_. Repeated experts count each time.
    expertRequests_ += k;
    // A single expert is passed with no stack count; two or more pass k.
    return MXFP4Weights::fromBytes(packed, scales, k == 1 ? std::nullopt : std::optional<std::int64_t>(k), first.rows,
                                   first.columns);
}

// Takes the same path as expertStacks: this source holds no routed set, so both read from the file
// again.
MXFP4Weights DeepSeekV41ExpertReader::routedSetExpertStacks(const Experts& experts,
                                                            DeepSeekV41ExpertProjection projection) {
    return readStack(experts, projection);
}

MXFP4Weights DeepSeekV41ExpertReader::expertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) {
    return readStack(experts, projection);
}

// The staging object is dropped at once and no member changes, so a later stack request still
// reads its tiles.
void DeepSeekV41ExpertReader::prefetch(const Experts& experts) {
    (void)DeepSeekV41ExpertStaging(experts, [this](std::int64_t expert) { return artifact_->tileAndHalf(expert); });
}

DeepSeekV41RoutedExpertSource::Runs DeepSeekV41ExpertReader::expertMajorRuns(const RoutedSets& routedSets,
                                                                             std::int64_t width) {
    // Sets are appended in order with repeats kept: {3, 5} and {5} become 3, 5, 5.
    Experts joined;
    for (const Experts& set : routedSets) joined.insert(joined.end(), set.begin(), set.end());
    return DeepSeekV41ExpertStaging::expertMajorRuns(
        joined, width, [this](std::int64_t expert) { return artifact_->tileAndHalf(expert); });
}

DeepSeekV41RoutedExpertSource::Operand DeepSeekV41ExpertReader::routedSetGatherOperand(
    const Experts& experts, DeepSeekV41ExpertProjection projection) {
    // Reads a full stack first, so an operand costs the same tile reads as the stack itself.
    return DeepSeekV41GatherOperand::make(readStack(experts, projection));
}

DeepSeekV41RoutedExpertSource::Operand DeepSeekV41ExpertReader::gatherOperand(const Experts& experts,
                                                                              DeepSeekV41ExpertProjection projection) {
    return DeepSeekV41GatherOperand::make(readStack(experts, projection));
}

}  // namespace corvane
