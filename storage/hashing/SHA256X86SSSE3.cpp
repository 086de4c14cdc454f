// SHA-256 block compression on SSSE3, for x86-64 processors with neither the SHA extensions nor
// AVX2: the schedules of four blocks side by side in 128-bit registers, the rounds in scalar
// registers. Only this file is compiled for SSSE3; the dispatcher checks cpuid before calling it.
#include "storage/hashing/SHA256Kernels.hpp"
#include "storage/hashing/X86Features.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define CORVANE_SHA256_VECTOR_TARGET "ssse3"
#include "storage/hashing/SHA256X86Vector.hpp"

namespace corvane::SHA256::kernels {

namespace {

struct FourLanes {
    static constexpr std::size_t lanes = 4;
    static constexpr std::size_t loadSteps = 4;
    using Vector = __m128i;

    CORVANE_SHA256_VECTOR_INLINE static Vector add(Vector a, Vector b) { return _mm_add_epi32(a, b); }
    CORVANE_SHA256_VECTOR_INLINE static Vector bitXor(Vector a, Vector b) { return _mm_xor_si128(a, b); }
    template <int N>
    CORVANE_SHA256_VECTOR_INLINE static Vector shiftRight(Vector x) {
        return _mm_srli_epi32(x, N);
    }
    template <int N>
    CORVANE_SHA256_VECTOR_INLINE static Vector rotateRight(Vector x) {
        return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N));
    }
    CORVANE_SHA256_VECTOR_INLINE static Vector broadcast(std::uint32_t value) {
        return _mm_set1_epi32(static_cast<int>(value));
    }
    CORVANE_SHA256_VECTOR_INLINE static void store(std::uint32_t* to, Vector value) {
        _mm_store_si128(reinterpret_cast<__m128i*>(to), value);
    }

    // out[j] = big-endian word 4 * quarter + j of every block, block i in lane i: the four words of
    // each block are loaded as a row and the 4 x 4 word matrix transposed.
    CORVANE_SHA256_VECTOR_INLINE static void loadWords(const std::uint8_t* const* blocks, std::size_t quarter,
                                                       Vector* out) {
        const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
        __m128i r[4];
        for (int i = 0; i < 4; ++i) {
            const auto* row = reinterpret_cast<const __m128i*>(blocks[i] + 16 * quarter);
            r[i] = _mm_shuffle_epi8(_mm_loadu_si128(row), byteSwap);
        }
        const __m128i low01 = _mm_unpacklo_epi32(r[0], r[1]);
        const __m128i high01 = _mm_unpackhi_epi32(r[0], r[1]);
        const __m128i low23 = _mm_unpacklo_epi32(r[2], r[3]);
        const __m128i high23 = _mm_unpackhi_epi32(r[2], r[3]);
        out[0] = _mm_unpacklo_epi64(low01, low23);
        out[1] = _mm_unpackhi_epi64(low01, low23);
        out[2] = _mm_unpacklo_epi64(high01, high23);
        out[3] = _mm_unpackhi_epi64(high01, high23);
    }
};

}  // namespace

bool x86SSSE3Available() noexcept { return x86Features().ssse3; }

CORVANE_SHA256_VECTOR_FUNCTION void compressX86SSSE3(std::uint32_t* state, const std::uint8_t* data,
                                                     std::size_t blockCount) noexcept {
    compressLanes<FourLanes>(state, data, blockCount);
}

}  // namespace corvane::SHA256::kernels

#else

namespace corvane::SHA256::kernels {
bool x86SSSE3Available() noexcept { return false; }
void compressX86SSSE3(std::uint32_t* state, const std::uint8_t* data, std::size_t blockCount) noexcept {
    compressPortable(state, data, blockCount);
}
}  // namespace corvane::SHA256::kernels

#endif
