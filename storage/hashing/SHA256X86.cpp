// SHA-256 block compression on the x86 SHA extensions. Only this file's functions are compiled for
// those instructions; the dispatcher calls them after cpuid has confirmed the CPU has them.
#include "storage/hashing/SHA256Kernels.hpp"
#include "storage/hashing/X86Features.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <utility>

#define CORVANE_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace corvane::SHA256::kernels {

namespace {

struct Lanes {
    __m128i state0;  // A B E F
    __m128i state1;  // C D G H
    __m128i w[4];    // the message schedule, four words per quad, held round-robin
};

// Four rounds (quad `Q`) and the schedule work that overlaps them.
template <int Q>
CORVANE_SHA_TARGET __attribute__((always_inline)) inline void quad(Lanes& s) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * Q));
    __m128i message = _mm_add_epi32(s.w[Q % 4], k);
    s.state1 = _mm_sha256rnds2_epu32(s.state1, s.state0, message);
    if constexpr (Q >= 3 && Q <= 14) {
        // w[Q+1] (already through msg1) gets its final half: + w[Q-3..Q] shifted, then msg2.
        const __m128i carried = _mm_alignr_epi8(s.w[Q % 4], s.w[(Q + 3) % 4], 4);
        s.w[(Q + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(s.w[(Q + 1) % 4], carried), s.w[Q % 4]);
    }
    message = _mm_shuffle_epi32(message, 0x0E);
    s.state0 = _mm_sha256rnds2_epu32(s.state0, s.state1, message);
    if constexpr (Q >= 1 && Q <= 12) {
        s.w[(Q + 3) % 4] = _mm_sha256msg1_epu32(s.w[(Q + 3) % 4], s.w[Q % 4]);
    }
}

template <int... Q>
CORVANE_SHA_TARGET __attribute__((always_inline)) inline void allQuads(Lanes& s, std::integer_sequence<int, Q...>) {
    (quad<Q>(s), ...);
}

}  // namespace

bool x86SHAAvailable() noexcept {
    const X86Features& cpu = x86Features();
    return cpu.ssse3 && cpu.sse41 && cpu.sha;
}

CORVANE_SHA_TARGET void compressX86SHA(std::uint32_t* state, const std::uint8_t* data,
                                       std::size_t blockCount) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    // From H0..H7 to the instruction's lane order: ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    Lanes s;
    s.state0 = _mm_alignr_epi8(cdab, efgh, 8);
    s.state1 = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (std::size_t b = 0; b < blockCount; ++b, data += 64) {
        const __m128i saved0 = s.state0;
        const __m128i saved1 = s.state1;
        for (int i = 0; i < 4; ++i) {
            s.w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        }
        allQuads(s, std::make_integer_sequence<int, 16>{});
        s.state0 = _mm_add_epi32(s.state0, saved0);
        s.state1 = _mm_add_epi32(s.state1, saved1);
    }

    const __m128i feba = _mm_shuffle_epi32(s.state0, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.state1, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace corvane::SHA256::kernels

#else

namespace corvane::SHA256::kernels {
bool x86SHAAvailable() noexcept { return false; }
void compressX86SHA(std::uint32_t* state, const std::uint8_t* data, std::size_t blockCount) noexcept {
    compressPortable(state, data, blockCount);
}
}  // namespace corvane::SHA256::kernels

#endif
