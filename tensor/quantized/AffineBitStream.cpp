/*
 * Packs byte codes into 32-bit words through a 64-bit accumulator, and unpacks them by calling
 * readCode for each index.
 */
#include "tensor/quantized/AffineBitStream.hpp"

namespace tensor {

void packCodes(const uint8_t* codes, int64_t count, int bits, uint32_t* words) {
    const int64_t wordCount = count * bits / 32;
    uint64_t pending = 0;
    int pendingBits = 0;
    int64_t out = 0;
    const uint32_t mask = (1u << bits) - 1u;
    for (int64_t j = 0; j < count; ++j) {
        pending |= static_cast<uint64_t>(codes[j] & mask) << pendingBits;
        pendingBits += bits;
        // Fewer than 32 bits wait before a code is added: with 30 waiting, a 5-bit code completes
        // this word and leaves 3 bits for the next.
        if (pendingBits >= 32) {
            words[out++] = static_cast<uint32_t>(pending);
            pending >>= 32;
            pendingBits -= 32;
        }
    }
    if (out < wordCount) words[out] = static_cast<uint32_t>(pending);
}

void unpackCodes(const uint32_t* words, int64_t count, int bits, uint8_t* codes) {
    for (int64_t j = 0; j < count; ++j) codes[j] = static_cast<uint8_t>(readCode(words, j, bits));
}

}  // namespace tensor
