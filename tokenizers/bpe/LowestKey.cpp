/*
 * Finds the minimum of an array of keys by keeping four running minima and folding them at the
 * end. The first call to lowestKey picks the AVX2 scan or the portable one, and later calls go
 * through the same stored pointer.
 */
#include "tokenizers/bpe/LowestKey.hpp"

#include <algorithm>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CORVANE_LOWEST_KEY_AVX2 1
#endif

namespace corvane::bpe {

namespace {

constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

#ifdef CORVANE_LOWEST_KEY_AVX2
// Four keys per comparison; the four lanes' lowest are folded at the end.
__attribute__((target("avx2"))) std::int64_t lowestKeyAvx2(const std::int64_t* keys, std::size_t count) noexcept {
    // Starting from the largest value lets any key replace it and makes it the answer for an empty
    // array.
    __m256i low = _mm256_set1_epi64x(highest);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
        // The comparison sets all bits of a lane where low exceeds next, and the blend takes next
        // in just those lanes.
        low = _mm256_blendv_epi8(low, next, _mm256_cmpgt_epi64(low, next));
    }
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), low);
    std::int64_t lowest = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
    // Keys beyond the last full group of four: with 7 keys, the vector loop reads 0 to 3 and this
    // one 4 to 6.
    for (; i < count; ++i) lowest = std::min(lowest, keys[i]);
    return lowest;
}
#endif

using LowestKeyFunction = std::int64_t (*)(const std::int64_t*, std::size_t) noexcept;

LowestKeyFunction chosen() noexcept {
#ifdef CORVANE_LOWEST_KEY_AVX2
    // The AVX2 function may run only after this check, since a processor lacking those
    // instructions would fault on them.
    if (__builtin_cpu_supports("avx2")) return lowestKeyAvx2;
#endif
    return lowestKeyPortable;
}

}  // namespace

std::int64_t lowestKeyPortable(const std::int64_t* keys, std::size_t count) noexcept {
    // Four independent minima, so the scan does not wait on one chain of comparisons.
    std::int64_t m0 = highest;
    std::int64_t m1 = highest;
    std::int64_t m2 = highest;
    std::int64_t m3 = highest;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        m0 = std::min(m0, keys[i]);
        m1 = std::min(m1, keys[i + 1]);
        m2 = std::min(m2, keys[i + 2]);
        m3 = std::min(m3, keys[i + 3]);
    }
    for (; i < count; ++i) m0 = std::min(m0, keys[i]);
    return std::min(std::min(m0, m1), std::min(m2, m3));
}

std::int64_t lowestKey(const std::int64_t* keys, std::size_t count) noexcept {
    // Initialised once, even when several threads make the first call together.
    static const LowestKeyFunction function = chosen();
    return function(keys, count);
}

}  // namespace corvane::bpe
