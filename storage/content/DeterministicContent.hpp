// Seeded byte streams whose every byte can be recomputed from the seed and its offset, so data
// written once can be verified anywhere later without a copy. Word i of a seed is the (i + 1)-th
// output of a SplitMix64 generator started at the seed; the words are laid out little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane {

struct SplitMix64 {
    static constexpr std::uint64_t gamma = 0x9E3779B97F4A7C15ull;

    std::uint64_t state;

    explicit constexpr SplitMix64(std::uint64_t seed) : state(seed) {}

    constexpr std::uint64_t next() {
        state += gamma;
        return mix(state);
    }

    static constexpr std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

namespace DeterministicContent {

inline constexpr std::int64_t bytesPerWord = 8;

// mix(seed + (wordIndex + 1) x gamma), modulo 2^64.
constexpr std::uint64_t word(std::uint64_t seed, std::uint64_t wordIndex) {
    return SplitMix64::mix(seed + (wordIndex + 1) * SplitMix64::gamma);
}

struct Verification {
    std::int64_t comparedBytes = 0;
    std::int64_t mismatchedBytes = 0;
    std::optional<std::uint64_t> firstMismatchOffset;  // absolute offset of the lowest differing byte

    static const Verification empty;

    // Adds the other's counts and keeps the lower first mismatch.
    void merge(const Verification& other);
    bool isExact() const { return mismatchedBytes == 0; }
    bool operator==(const Verification&) const = default;
};

inline const Verification Verification::empty{};

// Writes the content bytes from absolute `offset` onward, one per destination byte.
void fill(std::span<std::byte> destination, std::uint64_t seed, std::uint64_t offset) noexcept;
void fill(void* destination, std::size_t count, std::uint64_t seed, std::uint64_t offset) noexcept;

// `count` content bytes from `offset`; empty for a count of 0 or below.
std::vector<std::uint8_t> bytes(std::uint64_t seed, std::uint64_t offset, std::int64_t count);

// Compares each byte with the content byte at the same absolute offset.
Verification verify(std::span<const std::byte> range, std::uint64_t seed, std::uint64_t offset) noexcept;
Verification verify(const void* range, std::size_t count, std::uint64_t seed, std::uint64_t offset) noexcept;

}  // namespace DeterministicContent

}  // namespace corvane
