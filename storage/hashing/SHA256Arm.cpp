// SHA-256 block compression on the ARMv8 cryptography extension (arm64). Only this file's kernel is
// compiled for those instructions; the dispatcher calls it after the kernel's hardware capability
// bits have confirmed them.
#include "storage/hashing/SHA256Kernels.hpp"

#if defined(__aarch64__)

#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include <utility>

#if defined(__clang__)
#define CORVANE_ARM_SHA_TARGET __attribute__((target("crypto")))
#else
#define CORVANE_ARM_SHA_TARGET __attribute__((target("+crypto")))
#endif

namespace corvane::SHA256::kernels {

namespace {

struct Lanes {
    uint32x4_t abcd;
    uint32x4_t efgh;
    uint32x4_t w[4];  // the message schedule, four words per quad, held round-robin
};

// Four rounds (quad `Q`); quads 0 to 11 also extend the schedule by the quad four ahead.
template <int Q>
CORVANE_ARM_SHA_TARGET __attribute__((always_inline)) inline void quad(Lanes& s) {
    const uint32x4_t wk = vaddq_u32(s.w[Q % 4], vld1q_u32(roundConstants + 4 * Q));
    if constexpr (Q < 12) s.w[Q % 4] = vsha256su0q_u32(s.w[Q % 4], s.w[(Q + 1) % 4]);
    const uint32x4_t abcd = s.abcd;
    s.abcd = vsha256hq_u32(s.abcd, s.efgh, wk);
    s.efgh = vsha256h2q_u32(s.efgh, abcd, wk);
    if constexpr (Q < 12) s.w[Q % 4] = vsha256su1q_u32(s.w[Q % 4], s.w[(Q + 2) % 4], s.w[(Q + 3) % 4]);
}

template <int... Q>
CORVANE_ARM_SHA_TARGET __attribute__((always_inline)) inline void allQuads(Lanes& s, std::integer_sequence<int, Q...>) {
    (quad<Q>(s), ...);
}

}  // namespace

bool armv8CryptoAvailable() noexcept { return (::getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }

CORVANE_ARM_SHA_TARGET void compressArmv8Crypto(std::uint32_t* state, const std::uint8_t* data,
                                                std::size_t blockCount) noexcept {
    Lanes s;
    s.abcd = vld1q_u32(state);
    s.efgh = vld1q_u32(state + 4);
    for (std::size_t b = 0; b < blockCount; ++b, data += 64) {
        const uint32x4_t savedAbcd = s.abcd;
        const uint32x4_t savedEfgh = s.efgh;
        for (int i = 0; i < 4; ++i) s.w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
        allQuads(s, std::make_integer_sequence<int, 16>{});
        s.abcd = vaddq_u32(s.abcd, savedAbcd);
        s.efgh = vaddq_u32(s.efgh, savedEfgh);
    }
    vst1q_u32(state, s.abcd);
    vst1q_u32(state + 4, s.efgh);
}

}  // namespace corvane::SHA256::kernels

#else

namespace corvane::SHA256::kernels {
bool armv8CryptoAvailable() noexcept { return false; }
void compressArmv8Crypto(std::uint32_t* state, const std::uint8_t* data, std::size_t blockCount) noexcept {
    compressPortable(state, data, blockCount);
}
}  // namespace corvane::SHA256::kernels

#endif
