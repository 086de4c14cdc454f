// The portable SHA-256 block compression, straight from FIPS 180-4.
#include "storage/hashing/SHA256Kernels.hpp"

namespace corvane::SHA256::kernels {

namespace {

// Needs n from 1 to 31, because a shift by 32 is undefined for a 32-bit word.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t bigEndianWord(const std::uint8_t* p) {
    // Widening to unsigned before the shift keeps a top byte of 0x80 or more out of the sign bit
    // of an int. Reading byte by byte also works at any alignment.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void compressPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blockCount) noexcept {
    for (std::size_t b = 0; b < blockCount; ++b, data += 64) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) w[t] = bigEndianWord(data + 4 * t);
        // Each word needs those 2, 7, 15 and 16 places back, so they are built in ascending order;
        // sums wrap modulo 2^32.
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b2 = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t choose = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choose + roundConstants[t] + w[t];
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t majority = (a & b2) ^ (a & c) ^ (b2 & c);
            const std::uint32_t t2 = s0 + majority;
            // Moves from h down to a, so each value is read before it is overwritten; e must take
            // the old d before d takes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b2;
            b2 = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b2;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace corvane::SHA256::kernels
