// SHA-256 block compression on AVX2: the schedules of eight blocks side by side in 256-bit
// registers, the rounds in scalar registers with the BMI rotate and and-not instructions. Only
// this file is compiled for AVX2 and BMI; the dispatcher calls it after cpuid has confirmed them.
#include "storage/hashing/SHA256Kernels.hpp"
#include "storage/hashing/X86Features.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define CORVANE_SHA256_VECTOR_TARGET "avx2,bmi,bmi2"
#include "storage/hashing/SHA256X86Vector.hpp"

namespace corvane::SHA256::kernels {

namespace {

struct EightLanes {
    static constexpr std::size_t lanes = 8;
    static constexpr std::size_t loadSteps = 2;
    using Vector = __m256i;

    CORVANE_SHA256_VECTOR_INLINE static Vector add(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
    CORVANE_SHA256_VECTOR_INLINE static Vector bitXor(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
    template <int N>
    CORVANE_SHA256_VECTOR_INLINE static Vector shiftRight(Vector x) {
        return _mm256_srli_epi32(x, N);
    }
    template <int N>
    CORVANE_SHA256_VECTOR_INLINE static Vector rotateRight(Vector x) {
        return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
    }
    CORVANE_SHA256_VECTOR_INLINE static Vector broadcast(std::uint32_t value) {
        return _mm256_set1_epi32(static_cast<int>(value));
    }
    CORVANE_SHA256_VECTOR_INLINE static void store(std::uint32_t* to, Vector value) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(to), value);
    }

    // out[j] = big-endian word 8 * half + j of every block, block i in lane i: the eight words of
    // each block are loaded as a row and the 8 x 8 word matrix transposed.
    CORVANE_SHA256_VECTOR_INLINE static void loadWords(const std::uint8_t* const* blocks, std::size_t half,
                                                       Vector* out) {
        const __m256i byteSwap =
            _mm256_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL, 0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
        __m256i r[8];
        for (int i = 0; i < 8; ++i) {
            const auto* row = reinterpret_cast<const __m256i*>(blocks[i] + 32 * half);
            r[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(row), byteSwap);
        }
        // Pairs of blocks interleaved word by word, then quads, then the 128-bit halves.
        __m256i pair[8];
        for (int i = 0; i < 4; ++i) {
            pair[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
            pair[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
        }
        __m256i quad[8];  // quad[j]: words j and j + 4 of blocks 0-3 (j < 4) or 4-7 (j >= 4)
        for (int q = 0; q < 2; ++q) {
            const __m256i* p = pair + 4 * q;
            quad[4 * q + 0] = _mm256_unpacklo_epi64(p[0], p[2]);
            quad[4 * q + 1] = _mm256_unpackhi_epi64(p[0], p[2]);
            quad[4 * q + 2] = _mm256_unpacklo_epi64(p[1], p[3]);
            quad[4 * q + 3] = _mm256_unpackhi_epi64(p[1], p[3]);
        }
        for (int j = 0; j < 4; ++j) {
            out[j] = _mm256_permute2x128_si256(quad[j], quad[4 + j], 0x20);
            out[j + 4] = _mm256_permute2x128_si256(quad[j], quad[4 + j], 0x31);
        }
    }
};

}  // namespace

bool x86AVX2Available() noexcept {
    const X86Features& cpu = x86Features();
    return cpu.avx2 && cpu.bmi1 && cpu.bmi2;
}

CORVANE_SHA256_VECTOR_FUNCTION void compressX86AVX2(std::uint32_t* state, const std::uint8_t* data,
                                                    std::size_t blockCount) noexcept {
    compressLanes<EightLanes>(state, data, blockCount);
}

}  // namespace corvane::SHA256::kernels

#else

namespace corvane::SHA256::kernels {
bool x86AVX2Available() noexcept { return false; }
void compressX86AVX2(std::uint32_t* state, const std::uint8_t* data, std::size_t blockCount) noexcept {
    compressPortable(state, data, blockCount);
}
}  // namespace corvane::SHA256::kernels

#endif
