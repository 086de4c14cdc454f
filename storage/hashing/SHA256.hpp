// Streaming SHA-256 (FIPS 180-4) over bytes already in memory: an incremental hasher whose copies
// fork the computation, one-shot digests and lowercase hex text. Block compression runs on the
// CPU's SHA instructions when present (x86 SHA extensions, ARMv8 crypto), else on x86 vector
// instructions (AVX2, SSSE3), else on portable code; the choice is made at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace SHA256 {

using Digest = std::array<std::uint8_t, 32>;
using State = std::array<std::uint32_t, 8>;

inline constexpr State initialState{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// The block-compression implementations.
enum class Implementation { portable, x86SSSE3, x86AVX2, x86SHA, armv8Crypto };

struct Hasher {
    State state = initialState;
    std::array<std::uint8_t, 64> block{};
    std::int64_t blockFill = 0;
    std::uint64_t messageBytes = 0;  // modulo 2^64

    // Absorbs `count` bytes; a null `data` is ignored.
    void update(const void* data, std::size_t count) noexcept;
    void update(std::span<const std::byte> bytes) noexcept { update(bytes.data(), bytes.size()); }
    void update(std::span<const std::uint8_t> bytes) noexcept { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) noexcept { update(text.data(), text.size()); }

    // Pads and returns the digest. Ends the hasher's use: it has absorbed the padding.
    Digest finalize() noexcept;

    // The same with a chosen implementation instead of the fastest (used to compare them); an
    // implementation this CPU cannot run is replaced by the portable one.
    void updateWith(Implementation implementation, const void* data, std::size_t count) noexcept;
    Digest finalizeWith(Implementation implementation) noexcept;
};

// One FIPS 180-4 compression of a 64-byte block into `state`.
void compressBlock(State& state, const std::uint8_t* block) noexcept;

// Compresses `blockCount` consecutive 64-byte blocks with the fastest available implementation.
void compressBlocks(State& state, const std::uint8_t* data, std::size_t blockCount) noexcept;

Digest digest(const void* data, std::size_t count) noexcept;
inline Digest digest(std::span<const std::byte> bytes) noexcept { return digest(bytes.data(), bytes.size()); }
inline Digest digest(std::span<const std::uint8_t> bytes) noexcept { return digest(bytes.data(), bytes.size()); }
inline Digest digest(std::string_view text) noexcept { return digest(text.data(), text.size()); }

std::string_view implementationName(Implementation implementation);
// What this CPU can run, portable first, then slowest to fastest.
std::vector<Implementation> availableImplementations();
// What compressBlocks uses: the fastest available.
Implementation activeImplementation();
// Compression with a chosen implementation, which must be available (used to compare them).
void compressBlocksWith(Implementation implementation, State& state, const std::uint8_t* data,
                        std::size_t blockCount) noexcept;
// A one-shot digest with a chosen implementation, as Hasher::updateWith.
Digest digestWith(Implementation implementation, const void* data, std::size_t count) noexcept;

}  // namespace SHA256

// Lowercase hex, two digits per byte, no separators; empty for no bytes.
std::string hexString(std::span<const std::uint8_t> bytes);
inline std::string hexString(std::span<const std::byte> bytes) {
    return hexString(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace corvane
