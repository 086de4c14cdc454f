// The key-row lists of DeepSeek V4's sparse attention: the sliding window over recent tokens
// (prompt rows, or the slots of a ring cache when decoding) and the compressed entries complete so
// far. One list per query row; −1 pads an empty slot.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

using DeepSeekV4IndexLists = std::vector<std::vector<std::int64_t>>;

namespace DeepSeekV4AttentionIndices {

// Prefill (startPosition 0): width min(windowSize, sequenceLength), row i holds the rows of its
// window in ascending order, −1 after. Decode (startPosition > 0, one token): the ring slots
// (position p in slot p mod windowSize), oldest first. Throws DeepSeekV4Error (indexing).
DeepSeekV4IndexLists window(std::int64_t windowSize, std::int64_t sequenceLength, std::int64_t startPosition);

// Prefill (position 0): sequenceLength / ratio entries per row, entry j (as offset + j) visible to
// the rows that complete it, −1 otherwise. Decode: one row with every completed entry.
DeepSeekV4IndexLists compressed(std::int64_t ratio, std::int64_t sequenceLength, std::int64_t position,
                                std::int64_t offset);

}  // namespace DeepSeekV4AttentionIndices

}  // namespace corvane
