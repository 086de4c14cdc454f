// The Threefry-2x32 block function (20 rounds): the counter-based generator
// behind random bits.
#pragma once

#include <array>
#include <cstdint>

namespace tensor::random {

// Mixes a two-word counter under a two-word key with 32-bit wrapping additions, rotations and
// xors, so equal arguments give equal words and no state is kept.
inline std::array<uint32_t, 2> threefry2x32(std::array<uint32_t, 2> key, std::array<uint32_t, 2> counter) {
    constexpr uint32_t rotations[8] = {13, 15, 26, 6, 17, 29, 16, 24};
    const uint32_t ks[3] = {key[0], key[1], 0x1BD11BDAu ^ key[0] ^ key[1]};
    uint32_t x0 = counter[0] + ks[0];
    uint32_t x1 = counter[1] + ks[1];
    for (uint32_t round = 0; round < 20; ++round) {
        const uint32_t r = rotations[round % 8];
        x0 += x1;
        x1 = (x1 << r) | (x1 >> (32 - r));
        x1 ^= x0;
        if (round % 4 == 3) {
            // After round 3 this is 1, adding ks[1] and ks[2] + 1; after round 19 it is 5, adding
            // ks[2] and ks[0] + 5.
            const uint32_t injection = round / 4 + 1;
            x0 += ks[injection % 3];
            x1 += ks[(injection + 1) % 3] + injection;
        }
    }
    return {x0, x1};
}

}  // namespace tensor::random
