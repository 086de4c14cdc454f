// The packed code stream of a quantized row: code j occupies stream bits
// [j*bits, (j+1)*bits), least significant bit first, and stream bit b is bit (b mod 32)
// of little-endian uint32 word floor(b/32). Codes of 3, 5 and 6 bits cross word boundaries.
#pragma once

#include <cstdint>

namespace tensor {

// Reads code `index` of a stream of `bits`-bit codes.
inline uint32_t readCode(const uint32_t* words, int64_t index, int bits) {
    const int64_t bit = index * bits;
    const int64_t word = bit >> 5;
    const int shift = static_cast<int>(bit & 31);
    uint64_t window = words[word] >> shift;
    if (shift + bits > 32) window |= static_cast<uint64_t>(words[word + 1]) << (32 - shift);
    return static_cast<uint32_t>(window) & ((1u << bits) - 1u);
}

// Packs `count` codes (each below 2^bits; count*bits a multiple of 32) into count*bits/32 words.
void packCodes(const uint8_t* codes, int64_t count, int bits, uint32_t* words);

// Unpacks `count` codes from the stream.
void unpackCodes(const uint32_t* words, int64_t count, int bits, uint8_t* codes);

}  // namespace tensor
