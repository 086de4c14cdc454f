// SHA-256 block compression for x86 processors without the SHA extensions. The message schedules
// of a group of blocks are computed side by side, one block per vector lane, with the round
// constants already added; each block's 64 rounds then run in scalar registers, reading its lane.
// A lone block gets a scalar schedule instead, so short inputs do not pay for empty lanes.
//
// Each including source file compiles this code for one instruction set: it defines
// CORVANE_SHA256_VECTOR_TARGET (the target attribute string) first, then a lane-operations struct
// for compressLanes; nothing here is compiled for more than that file's target.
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
//
// The rounds run as fast as two chains allow: from one round's `e` to the next and from one
// round's `a` to the next. The sums are ordered, and kept from being reassociated by the empty
// asm statements, so that every term known early is added first:
//   new e = ((d + h + W+K) + Ch(e, f, g)) + Sigma1(e)         Ch's two terms share no bit
//   new a = T1 + Maj(a, b, c) + Sigma0(a), with T1 = new e - d,
//           Maj(a, b, c) = (b & c) + (a & (b ^ c))            the two terms share no bit
// so each new value is one addition behind its Sigma, and the new `a` waits for the new `e`
// through additions that overlap the next round.
CORVANE_SHA256_VECTOR_INLINE void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d,
                                        std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t& h,
                                        std::uint32_t wk) {
    std::uint32_t partial = d + h + wk;
    partial += ~e & g;
    partial += e & f;
    __asm__("" : "+r"(partial));
    const std::uint32_t newE = partial + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25));
    std::uint32_t partialA = newE + ((b & c) - d);
    __asm__("" : "+r"(partialA));
    partialA += a & (b ^ c);
    __asm__("" : "+r"(partialA));
    h = partialA + (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22));
    d = newE;
}

// The 64 rounds of one block over its message words plus round constants, `Stride` words apart.
// `between()` runs after every eight rounds: independent work placed there fills the gaps the
// chain of rounds leaves in the processor's execution units.
template <std::size_t Stride, class Between>
CORVANE_SHA256_VECTOR_INLINE void rounds(std::uint32_t* state, const std::uint32_t* wk, Between&& between) {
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
        between();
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

struct NoWork {
    void operator()() const {}
};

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
    rounds<1>(state, wk, NoWork{});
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

// One step of computing the schedules of `L::lanes` blocks, lane i from blocks[i], into
// wk[t * L::lanes + i] = W[t] + K[t]. The first L::loadSteps steps load the blocks' words; each later step
// extends the schedule by one word. `w` holds the schedule words between steps.
template <class L>
CORVANE_SHA256_VECTOR_INLINE void scheduleStep(const std::uint8_t* const* blocks, typename L::Vector* w,
                                               std::uint32_t* wk, std::size_t step) {
    if (step < L::loadSteps) {
        constexpr std::size_t wordsPerStep = 16 / L::loadSteps;
        L::loadWords(blocks, step, w + wordsPerStep * step);
        for (std::size_t t = wordsPerStep * step; t < wordsPerStep * (step + 1); ++t) {
            L::store(wk + t * L::lanes, L::add(w[t], L::broadcast(roundConstants[t])));
        }
        return;
    }
    const std::size_t t = 16 + step - L::loadSteps;
    w[t] = L::add(L::add(w[t - 16], smallSigma0<L>(w[t - 15])), L::add(w[t - 7], smallSigma1<L>(w[t - 2])));
    L::store(wk + t * L::lanes, L::add(w[t], L::broadcast(roundConstants[t])));
}

// The next group's schedule, a few steps at a time between rounds of the current group.
template <class L>
struct Preparation {
    static constexpr std::size_t steps = L::loadSteps + 48;
    // Enough that the group's rounds, eight at a time, see every step done.
    static constexpr std::size_t stepsPerCall = (steps + 8 * L::lanes - 1) / (8 * L::lanes);

    const std::uint8_t* const* blocks;
    typename L::Vector* w;
    std::uint32_t* wk;
    std::size_t step;

    CORVANE_SHA256_VECTOR_INLINE void operator()() {
        for (std::size_t k = 0; k < stepsPerCall && step < steps; ++k, ++step) scheduleStep<L>(blocks, w, wk, step);
    }
};

// Compresses `blockCount` blocks in groups of `L::lanes`; a short last group repeats its last block
// in the spare lanes, unless it is a lone block. The next group's schedule is computed step by
// step between the rounds of the current group.
template <class L>
CORVANE_SHA256_VECTOR_INLINE void compressLanes(std::uint32_t* state, const std::uint8_t* data,
                                                std::size_t blockCount) {
    constexpr std::size_t steps = Preparation<L>::steps;
    if (blockCount < 2) {
        if (blockCount == 1) compressSingle(state, data);
        return;
    }
    alignas(64) std::uint32_t wk[2][64 * L::lanes];
    typename L::Vector w[64];
    const std::uint8_t* blocks[L::lanes];
    const auto gather = [&blocks](const std::uint8_t* first, std::size_t count) {
        for (std::size_t i = 0; i < L::lanes; ++i) blocks[i] = first + 64 * std::min(i, count - 1);
    };

    std::size_t count = std::min(blockCount, L::lanes);
    gather(data, count);
    for (std::size_t step = 0; step < steps; ++step) scheduleStep<L>(blocks, w, wk[0], step);
    for (std::size_t current = 0;; current ^= 1) {
        // Only a short last group has count < L::lanes, and it has no next group to prepare.
        const std::size_t rest = blockCount - count;
        const std::uint8_t* next = data + 64 * count;
        const std::size_t nextCount = rest >= 2 ? std::min(rest, L::lanes) : 0;
        if (nextCount > 0) gather(next, nextCount);
        Preparation<L> prepareNext{blocks, w, wk[current ^ 1], nextCount > 0 ? 0 : steps};
        for (std::size_t i = 0; i < count; ++i) rounds<L::lanes>(state, wk[current] + i, prepareNext);
        data = next;
        blockCount = rest;
        if (nextCount == 0) break;
        count = nextCount;
    }
    if (blockCount == 1) compressSingle(state, data);
}

}  // namespace

}  // namespace corvane::SHA256::kernels
