// What a Qwen4 run holds in its read pipeline's arena at once, in arena bytes (reads take whole
// granules, and a direct read widened to its file's alignment up to two more): while a layer runs,
// its dense item, its routed experts' tiles and a window of small reads (embedding rows, n-gram
// pages); at the head, the final mixer and a head window; while pins load, the largest pinned read
// window; and room for the largest read once more, since each read takes one contiguous extent.
// The plan prices this (and the read-ahead term beside it); a model that makes its own pipeline
// sizes it the same way, both from the container's byte census.
#pragma once

#include <cstdint>

#include "qwen4/containers/Qwen4ByteCensus.hpp"

namespace corvane {

struct Qwen4ReadArenaInputs {
    std::uint64_t denseItemBytes = 0;     // the largest streamed layer item or final mixer; 0 when pinned
    std::uint64_t headWindowBytes = 0;    // one streamed head window; 0 when the head is pinned
    std::uint64_t expertTileBytes = 0;    // the largest routed-expert tile
    std::uint64_t expertTilesAtOnce = 0;  // tiles a layer holds at once; 0 with resident experts
    std::uint64_t pinLoadBytes = 0;       // the largest window of reads that loading the pins holds
    std::uint64_t smallReadBytes = 0;     // the largest embedding row part or n-gram page
    friend bool operator==(const Qwen4ReadArenaInputs&, const Qwen4ReadArenaInputs&) = default;
};

namespace Qwen4ReadArena {

inline constexpr std::uint64_t granuleBytes = 16384;
// The reads one dense item takes at most (one per file it spans, more where gaps split it).
inline constexpr std::uint64_t denseItemReads = 4;
// The tiles priced for loading resident experts: the load submits a projection's tiles at once and
// the pipeline keeps them within its arena, room for this many letting reads land while earlier
// ones are copied out.
inline constexpr std::int64_t residentTilesAtOnce = 8;

// One read of `bytes`, widened and in granules.
std::uint64_t readBytes(std::uint64_t bytes);
// A dense item of `bytes` in at most denseItemReads reads.
std::uint64_t denseItemBytes(std::uint64_t bytes);
// What the arena holds at once, read-ahead aside. Saturates at UINT64_MAX.
std::uint64_t heldBytes(const Qwen4ReadArenaInputs& inputs);
// The read-ahead term: `depth` items of at most `stepBytes` each.
std::uint64_t readAheadBytes(std::uint64_t depth, std::uint64_t stepBytes);
// An arena of at least `bytes` as it is mapped: raised to whole transparent huge pages where the
// arena asks for them (as the read pipeline's arena does).
std::uint64_t mappedBytes(std::uint64_t bytes);

// The n-gram page size priced (the row-page files this format writes).
inline constexpr std::uint64_t ngramPageBytes = 4096;

// The inputs of a model over a container of this census that pins as `pinsLayerDense`, `pinsHead`
// and `pinsExperts` say and streams the head in windows of `headWindowTiles` (at least one).
Qwen4ReadArenaInputs inputsOf(const Qwen4ByteCensus& census, bool pinsLayerDense, bool pinsHead, bool pinsExperts,
                              std::int64_t headWindowTiles);

}  // namespace Qwen4ReadArena
}  // namespace corvane
