/*
 * Turns the sizes of an admitted model into the byte terms of one read arena, and those terms into
 * a pipeline configuration. The sizes are first copied out of the artifact into plain numbers, so
 * the arithmetic also runs without a model. Terms are rounded to granules and combined with
 * checked arithmetic, and an overflow ends in a configuration error that names the term. The
 * totals are not stored: each call works them out again from the six stored terms.
 */
#include "deepseek-v4/admission/DeepSeekV4ReadArenaPlan.hpp"

#include <algorithm>

#include "deepseek-v4/admission/DeepSeekV4ModelArtifact.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/pipeline/ReadArena.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuseArenaTerm(const char* name) {
    throw DeepSeekV4Error::configuration(std::string("V4 read arena ") + name + " exceeds UInt64.max");
}

// Rounds up to a multiple of 16384, so a read of 1 byte takes 16384 and one of 16385 takes 32768.
std::uint64_t wholeGranules(std::uint64_t bytes, const char* name) {
    const auto rounded = roundUp(bytes, static_cast<std::uint64_t>(DeepSeekV4ReadArenaPlan::granuleBytes));
    if (!rounded) refuseArenaTerm(name);
    return *rounded;
}

std::uint64_t times(std::uint64_t bytes, std::int64_t count, const char* name) {
    // A negative count becomes zero before the cast; cast directly, -1 would turn into 2^64 - 1
    // tiles.
    const auto product = checkedMultiply(bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)));
    if (!product) refuseArenaTerm(name);
    return *product;
}

auto arenaSum() {
    return CheckedNamedSum{std::uint64_t{0}, [](const char* name) { refuseArenaTerm(name); }};
}

}  // namespace

// Read-ahead is subtracted as it was summed, so the bytes gained by rounding the mapping up count
// as held.
std::uint64_t DeepSeekV4ReadArenaPlan::heldBytes() const { return arenaBytes() - readAheadBytes(); }

std::uint64_t DeepSeekV4ReadArenaPlan::readAheadBytes() const {
    auto sum = arenaSum();
    sum.add(readAheadDenseBytes, "dense read-ahead");
    sum.add(readAheadExpertBytes, "expert read-ahead");
    sum.add(readAheadHeadBytes, "head read-ahead");
    return sum.sum;
}

std::uint64_t DeepSeekV4ReadArenaPlan::slotBytes() const {
    auto sum = arenaSum();
    sum.add(expertBytes, "expert term");
    sum.add(denseBytes, "dense term");
    sum.add(headBytes, "head term");
    sum.add(readAheadBytes(), "read-ahead term");
    return sum.sum;
}

std::uint64_t DeepSeekV4ReadArenaPlan::arenaBytes() const {
    const auto mapped = ReadArena::mappedBytesOf(slotBytes(), granuleBytes);
    if (!mapped) refuseArenaTerm("mapping");
    return *mapped;
}

DeepSeekV4ReadArenaPlan::Sizes DeepSeekV4ReadArenaPlan::sizesOf(const DeepSeekV4ModelArtifact& artifact) {
    Sizes sizes;
    for (const DeepSeekV4ModelArtifact::Layer& layer : artifact.layers()) {
        LayerSizes& own = sizes.layers.emplace_back();
        own.passReadLengths = layer.artifact->passReadLengths();
        own.widestTableBytes = layer.artifact->widestTableBytes();
        // A layer without expert entries keeps a widest tile of zero, and a negative stride counts
        // as zero instead of wrapping to a huge unsigned size.
        for (const auto& [key, entry] : layer.expertUnit->containers()->entries()) {
            own.widestExpertTileBytes =
                std::max(own.widestExpertTileBytes,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.layout().tileStride)));
        }
    }
    const DeepSeekV4GlobalArtifact& global = *artifact.global();
    sizes.headWindowReadBytes = global.headWindowReadBytes();
    sizes.headParameterBytes = global.headParameterBytes();
    return sizes;
}

// The three maxima are taken independently and may come from different layers, so the sum covers
// whichever layer runs. With pass reads of 20000 and 100 bytes and a table of 5000, the pass takes
// 32768 + 16384 = 49152, the table 16384 and the dense term 65536. The arena is computed once
// before returning, so an overflow in a total throws here and not from a later accessor.
DeepSeekV4ReadArenaPlan DeepSeekV4ReadArenaPlan::of(const Sizes& sizes, std::int64_t expertTiles,
                                                    std::int64_t crossLayerTiles) {
    DeepSeekV4ReadArenaPlan plan;
    std::uint64_t widestTile = 0;
    std::uint64_t widestLayer = 0;
    std::uint64_t widestTable = 0;
    for (const LayerSizes& layer : sizes.layers) {
        auto pass = arenaSum();
        for (const std::uint64_t length : layer.passReadLengths) {
            // Each read is rounded by itself because each starts on its own granule: two reads of
            // 1 byte need 32768 bytes, not 16384.
            pass.add(wholeGranules(length, "dense term"), "dense term");
        }
        widestLayer = std::max(widestLayer, pass.sum);
        widestTable = std::max(widestTable, wholeGranules(layer.widestTableBytes, "dense term"));
        widestTile = std::max(widestTile, layer.widestExpertTileBytes);
    }
    widestTile = wholeGranules(widestTile, "expert term");
    const std::uint64_t window = wholeGranules(sizes.headWindowReadBytes, "head term");
    // At least one expert slot is planned even for a count of zero or less, whereas zero
    // cross-layer tiles give an expert read-ahead of zero.
    plan.expertBytes = times(widestTile, std::max<std::int64_t>(1, expertTiles), "expert term");
    auto dense = arenaSum();
    dense.add(widestLayer, "dense term");
    dense.add(widestTable, "dense term");
    plan.denseBytes = dense.sum;
    plan.headBytes = std::max(window, sizes.headParameterBytes);
    // The widest layer is counted a second time here, since the next layer may be as wide as the
    // one being run.
    plan.readAheadDenseBytes = widestLayer;
    plan.readAheadExpertBytes = times(widestTile, crossLayerTiles, "expert read-ahead");
    plan.readAheadHeadBytes = window;
    (void)plan.arenaBytes();
    return plan;
}

DeepSeekV4ReadArenaPlan DeepSeekV4ReadArenaPlan::of(const DeepSeekV4ModelArtifact& artifact, std::int64_t expertTiles,
                                                    std::int64_t crossLayerTiles) {
    return of(sizesOf(artifact), expertTiles, crossLayerTiles);
}

ReadPipelineConfiguration DeepSeekV4ReadArenaPlan::pipelineConfiguration(std::int64_t queueDepth, bool noCache) const {
    const std::uint64_t arena = arenaBytes();
    // The configuration takes a signed size, so a larger arena is refused before the cast could
    // make it negative.
    if (arena > static_cast<std::uint64_t>(INT64_MAX)) refuseArenaTerm("arena");
    // A plan whose terms are all zero still asks for an arena of one byte.
    return ReadPipelineConfiguration::overArena(static_cast<std::int64_t>(std::max<std::uint64_t>(arena, 1)),
                                                readAheadBytes(), granuleBytes, queueDepth, noCache);
}

std::string DeepSeekV4ReadArenaPlan::text() const {
    return "experts " + formatByteCount(expertBytes) + ", dense " + formatByteCount(denseBytes) + ", head " +
           formatByteCount(headBytes) + "; read-ahead " + formatByteCount(readAheadBytes()) + " (dense " +
           formatByteCount(readAheadDenseBytes) + ", experts " + formatByteCount(readAheadExpertBytes) + ", head " +
           formatByteCount(readAheadHeadBytes) + ")";
}

}  // namespace corvane
