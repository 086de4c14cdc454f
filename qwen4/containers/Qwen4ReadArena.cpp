// The arena a Qwen4 run's reads hold at once.
#include "qwen4/containers/Qwen4ReadArena.hpp"

#include <algorithm>
#include <limits>

#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/containers/Qwen4WeightReads.hpp"
#include "storage/pipeline/ReadArena.hpp"

namespace corvane::Qwen4ReadArena {
namespace {

// An overflow gives the largest value instead of wrapping, so an impossible demand stays huge and
// cannot pass for a small one.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) { return checkedAdd(a, b).value_or(UINT64_MAX); }
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) { return checkedMultiply(a, b).value_or(UINT64_MAX); }

}  // namespace

// Zero bytes mean no read at all and take no room, so pinned or absent parts drop out of the sums.
std::uint64_t readBytes(std::uint64_t bytes) {
    if (bytes == 0) return 0;
    return Qwen4WeightReads::arenaBytesOfRead(bytes, granuleBytes);
}

// Allows for an item split over several reads, with two more granules for each read after the
// first: three reads would add 2 * (3 - 1) = 4 granules.
std::uint64_t denseItemBytes(std::uint64_t bytes) {
    if (bytes == 0) return 0;
    return saturatingSum(readBytes(bytes), saturatingProduct(2 * (denseItemReads - 1), granuleBytes));
}

std::uint64_t heldBytes(const Qwen4ReadArenaInputs& in) {
    std::uint64_t streaming = saturatingSum(denseItemBytes(in.denseItemBytes), readBytes(in.headWindowBytes));
    streaming = saturatingSum(streaming, saturatingProduct(in.expertTilesAtOnce, readBytes(in.expertTileBytes)));
    streaming =
        saturatingSum(streaming, saturatingProduct(Qwen4WeightReads::smallReadsAtOnce, readBytes(in.smallReadBytes)));
    // Streaming and loading pinned weights are not added together; the larger demand counts. With
    // streaming 100, pin load 60 and a largest read of 40, the result is 100 + 40 = 140.
    const std::uint64_t held = std::max(streaming, denseItemBytes(in.pinLoadBytes));
    // Every read takes one contiguous extent: room for the largest once more, so that the holes
    // earlier reads leave never keep it out.
    const std::uint64_t largest = std::max({denseItemBytes(in.denseItemBytes), readBytes(in.headWindowBytes),
                                            readBytes(in.expertTileBytes), denseItemBytes(in.pinLoadBytes)});
    return saturatingSum(held, largest);
}

std::uint64_t readAheadBytes(std::uint64_t depth, std::uint64_t stepBytes) {
    return saturatingProduct(depth, denseItemBytes(stepBytes));
}

// When the mapped size cannot be computed the result saturates, like the sums above.
std::uint64_t mappedBytes(std::uint64_t bytes) {
    return ReadArena::mappedBytesOf(bytes, static_cast<std::int64_t>(granuleBytes))
        .value_or(std::numeric_limits<std::uint64_t>::max());
}

Qwen4ReadArenaInputs inputsOf(const Qwen4ByteCensus& census, bool pinsLayerDense, bool pinsHead, bool pinsExperts,
                              std::int64_t headWindowTiles) {
    const std::uint64_t denseItem = std::max(census.largestLayerDenseBytes, census.finalMixerBytes);
    Qwen4ReadArenaInputs in;
    // Pinning moves an item from the streaming share to pinLoadBytes further down.
    in.denseItemBytes = pinsLayerDense ? 0 : denseItem;
    // The clamp to at least one tile precedes the cast, so a window of 0 or -3 counts as one tile
    // and does not become a huge unsigned number.
    in.headWindowBytes = pinsHead
                             ? 0
                             : saturatingProduct(static_cast<std::uint64_t>(std::max<std::int64_t>(1, headWindowTiles)),
                                                 census.headTileBytes);
    // Set even when experts are pinned: the zero count removes it from the streaming sum, but
    // heldBytes() still weighs it as a candidate for the largest read.
    in.expertTileBytes = census.largestExpertTileBytes;
    // Each of a layer's routed experts holds its three projections' tiles.
    in.expertTilesAtOnce =
        pinsExperts
            ? 0
            : saturatingProduct(3, static_cast<std::uint64_t>(std::max<std::int64_t>(0, census.expertsPerToken)));
    if (pinsLayerDense) in.pinLoadBytes = denseItem;
    // The pin loads are combined by maximum, not by sum, so only the biggest one sets the room.
    if (pinsHead) in.pinLoadBytes = std::max(in.pinLoadBytes, census.headTileBytes);
    if (pinsExperts) {
        in.pinLoadBytes =
            std::max(in.pinLoadBytes, saturatingProduct(residentTilesAtOnce, readBytes(census.largestExpertTileBytes)));
    }
    // One size stands for both kinds of small read, so the larger is taken.
    in.smallReadBytes = std::max(ngramPageBytes, census.embeddingRowBytes);
    return in;
}

}  // namespace corvane::Qwen4ReadArena
