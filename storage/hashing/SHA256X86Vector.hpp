// SHA-256 block compression for x86 processors without the SHA extensions. The message schedules
// of a group of blocks are computed side by side, one block per vector lane, with the round
// constants already added; each block's 64 rounds then run in scalar registers, reading its lane.
// A lone block gets a scalar schedule instead, so short inputs do not pay for empty lanes.
//
// Each including source file compiles this code for one instruction set: it first defines
// CORVANE_SHA256_VECTOR_TARGET (the target attribute string) and a lane-operations struct, and
// nothing here is compiled for more than that file's target.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "storage/hashing/SHA256Kernels.hpp"

#ifndef CORVANE_SHA256_VECTOR_TARGET
#error "define CORVANE_SHA256_VECTOR_TARGET before including SHA256X86Vector.hpp"
#endif

#define CORVANE_SHA256_VECTOR_FUNCTION __attribute__((target(CORVANE_SHA256_VECTOR_TARGET)))
#define CORVANE_SHA256_VECTOR_INLINE __attribute__((target(CORVANE_SHA256_VECTOR_TARGET), always_inline)) inline

namespace corvane::SHA256::kernels {

namespace {

// One round. The new `a` lands in `h` and the new `e` in `d`; the caller renames the rest.
CORVANE_SHA256_VECTOR_INLINE void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d,
                                        std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t& h,
                                        std::uint32_t wk) {
    const std::uint32_t bigSigma1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t choose = (e & f) + (~e & g);  // disjoint bits: the sum is the exclusive or
    const std::uint32_t t1 = h + wk + choose + bigSigma1;
    const std::uint32_t bigSigma0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t majority = ((a ^ b) & (b ^ c)) ^ b;
    d += t1;
    h = t1 + bigSigma0 + majority;
}

// The 64 rounds of one block over its message words plus round constants, `Stride` words apart.
template <std::size_t Stride>
CORVANE_SHA256_VECTOR_INLINE void rounds(std::uint32_t* state, const std::uint32_t* wk) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t t = 0; t < 64; t += 8) {
        round(a, b, c, d, e, f, g, h, wk[(t + 0) * Stride]);
        round(h, a, b, c, d, e, f, g, wk[(t + 1) * Stride]);
        round(g, h, a, b, c, d, e, f, wk[(t + 2) * Stride]);
        round(f, g, h, a, b, c, d, e, wk[(t + 3) * Stride]);
        round(e, f, g, h, a, b, c, d, wk[(t + 4) * Stride]);
        round(d, e, f, g, h, a, b, c, wk[(t + 5) * Stride]);
        round(c, d, e, f, g, h, a, b, wk[(t + 6) * Stride]);
        round(b, c, d, e, f, g, h, a, wk[(t + 7) * Stride]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

CORVANE_SHA256_VECTOR_INLINE std::uint32_t smallSigma0(std::uint32_t x) {
    return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
CORVANE_SHA256_VECTOR_INLINE std::uint32_t smallSigma1(std::uint32_t x) {
    return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}

// A lone block: its schedule in scalar registers, then the rounds.
CORVANE_SHA256_VECTOR_FUNCTION void compressSingle(std::uint32_t* state, const std::uint8_t* block) {
    std::uint32_t w[64];
    std::uint32_t wk[64];
    for (std::size_t t = 0; t < 16; ++t) {
        std::uint32_t word;
        std::memcpy(&word, block + 4 * t, 4);
        w[t] = __builtin_bswap32(word);
        wk[t] = w[t] + roundConstants[t];
    }
    for (std::size_t t = 16; t < 64; ++t) {
        w[t] = w[t - 16] + smallSigma0(w[t - 15]) + w[t - 7] + smallSigma1(w[t - 2]);
        wk[t] = w[t] + roundConstants[t];
    }
    rounds<1>(state, wk);
}

template <class L>
CORVANE_SHA256_VECTOR_INLINE typename L::Vector smallSigma0(typename L::Vector x) {
    return L::bitXor(L::bitXor(L::template rotateRight<7>(x), L::template rotateRight<18>(x)),
                     L::template shiftRight<3>(x));
}
template <class L>
CORVANE_SHA256_VECTOR_INLINE typename L::Vector smallSigma1(typename L::Vector x) {
    return L::bitXor(L::bitXor(L::template rotateRight<17>(x), L::template rotateRight<19>(x)),
                     L::template shiftRight<10>(x));
}

// The schedules of `L::lanes` blocks, lane i from blocks[i]: wk[t][i] = W[t] + K[t].
template <class L>
CORVANE_SHA256_VECTOR_INLINE void scheduleLanes(const std::uint8_t* const* blocks, std::uint32_t (*wk)[L::lanes]) {
    using Vector = typename L::Vector;
    Vector w[64];
    L::loadWords(blocks, w);
#pragma GCC unroll 16
    for (std::size_t t = 0; t < 16; ++t) L::store(wk[t], L::add(w[t], L::broadcast(roundConstants[t])));
#pragma GCC unroll 48
    for (std::size_t t = 16; t < 64; ++t) {
        w[t] = L::add(L::add(w[t - 16], smallSigma0<L>(w[t - 15])), L::add(w[t - 7], smallSigma1<L>(w[t - 2])));
        L::store(wk[t], L::add(w[t], L::broadcast(roundConstants[t])));
    }
}

// Compresses `blockCount` blocks in groups of `L::lanes`; a short last group repeats its last block
// in the spare lanes, unless it is a lone block.
template <class L>
CORVANE_SHA256_VECTOR_INLINE void compressLanes(std::uint32_t* state, const std::uint8_t* data,
                                                std::size_t blockCount) {
    alignas(64) std::uint32_t wk[64][L::lanes];
    while (blockCount > 1) {
        const std::size_t count = std::min(blockCount, L::lanes);
        const std::uint8_t* blocks[L::lanes];
        for (std::size_t i = 0; i < L::lanes; ++i) blocks[i] = data + 64 * std::min(i, count - 1);
        scheduleLanes<L>(blocks, wk);
        for (std::size_t i = 0; i < count; ++i) rounds<L::lanes>(state, &wk[0][i]);
        data += 64 * count;
        blockCount -= count;
    }
    if (blockCount == 1) compressSingle(state, data);
}

}  // namespace

}  // namespace corvane::SHA256::kernels
