/*
 * Produces and checks seeded bytes whose values depend only on the seed and the absolute offset.
 * fill and verify walk a range in the same three stages: the rest of a word the range starts
 * inside, then whole words, then a tail shorter than a word. A range can therefore be split at any
 * offset and handled in any order with the same outcome, and merge joins the partial verification
 * results. The functions share no mutable state.
 */
#include "storage/content/DeterministicContent.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace corvane::DeterministicContent {

namespace {

// The word as it lies in memory: little-endian.
std::uint64_t stored(std::uint64_t word) {
    // Copying the returned value with memcpy must put the lowest byte first, the order byteOf
    // uses; a big-endian host needs the swap for that.
    if constexpr (std::endian::native == std::endian::little) {
        return word;
    } else {
        return __builtin_bswap64(word);
    }
}

// Index 0 is the lowest byte and 7 the highest: byte 2 of 0x0807060504030201 is 0x03.
std::uint8_t byteOf(std::uint64_t word, std::size_t index) { return static_cast<std::uint8_t>(word >> (8 * index)); }

}  // namespace

void Verification::merge(const Verification& other) {
    comparedBytes += other.comparedBytes;
    mismatchedBytes += other.mismatchedBytes;
    // Offsets are absolute, so those of different parts can be compared directly and the order of
    // merging does not matter.
    if (firstMismatchOffset && other.firstMismatchOffset) {
        firstMismatchOffset = std::min(*firstMismatchOffset, *other.firstMismatchOffset);
    } else if (other.firstMismatchOffset) {
        firstMismatchOffset = other.firstMismatchOffset;
    }
}

void fill(void* destination, std::size_t count, std::uint64_t seed, std::uint64_t offset) noexcept {
    if (destination == nullptr || count == 0) return;
    auto* out = static_cast<std::uint8_t*>(destination);
    std::uint64_t wordIndex = offset / 8;
    // For offset 13 this gives word 1 and byte 5: up to three bytes come from word 1, and whole
    // words start at word 2.
    const auto within = static_cast<std::size_t>(offset % 8);
    if (within != 0) {
        const std::uint64_t w = word(seed, wordIndex++);
        const std::size_t take = std::min(count, 8 - within);
        for (std::size_t i = 0; i < take; ++i) out[i] = byteOf(w, within + i);
        out += take;
        count -= take;
    }
    // The argument of mix advances by gamma per word.
    std::uint64_t argument = seed + (wordIndex + 1) * SplitMix64::gamma;
    while (count >= 8) {
        const std::uint64_t w = stored(SplitMix64::mix(argument));
        // After a partial first word the destination may be unaligned, which memcpy allows and a
        // direct 64-bit store would not.
        std::memcpy(out, &w, 8);
        argument += SplitMix64::gamma;
        out += 8;
        count -= 8;
    }
    const std::uint64_t last = SplitMix64::mix(argument);
    for (std::size_t i = 0; i < count; ++i) out[i] = byteOf(last, i);
}

void fill(std::span<std::byte> destination, std::uint64_t seed, std::uint64_t offset) noexcept {
    fill(destination.data(), destination.size(), seed, offset);
}

std::vector<std::uint8_t> bytes(std::uint64_t seed, std::uint64_t offset, std::int64_t count) {
    // A negative count must stop here, as the cast below would make it an enormous size.
    if (count <= 0) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    fill(out.data(), out.size(), seed, offset);
    return out;
}

Verification verify(const void* range, std::size_t count, std::uint64_t seed, std::uint64_t offset) noexcept {
    Verification result;
    // Nothing to compare gives zero counts, for which isExact() is true; comparedBytes tells this
    // apart from a real match.
    if (range == nullptr || count == 0) return result;
    const auto* in = static_cast<const std::uint8_t*>(range);
    result.comparedBytes = static_cast<std::int64_t>(count);
    std::uint64_t position = offset;  // absolute offset of *in

    // Advances in, position and count itself, so callers must not advance them again. Bytes are
    // visited in ascending order, which makes the first recorded mismatch the lowest.
    auto compareBytes = [&](std::uint64_t w, std::size_t from, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (in[i] != byteOf(w, from + i)) {
                ++result.mismatchedBytes;
                if (!result.firstMismatchOffset) result.firstMismatchOffset = position + i;
            }
        }
        in += n;
        position += n;
        count -= n;
    };

    std::uint64_t wordIndex = offset / 8;
    const auto within = static_cast<std::size_t>(offset % 8);
    if (within != 0) compareBytes(word(seed, wordIndex++), within, std::min(count, 8 - within));
    std::uint64_t argument = seed + (wordIndex + 1) * SplitMix64::gamma;
    while (count >= 8) {
        const std::uint64_t expected = SplitMix64::mix(argument);
        std::uint64_t actual;
        std::memcpy(&actual, in, 8);
        // Matching words are skipped whole; only a differing word is taken apart to count and
        // locate its bytes.
        if (actual == stored(expected)) {
            in += 8;
            position += 8;
            count -= 8;
        } else {
            compareBytes(expected, 0, 8);
        }
        argument += SplitMix64::gamma;
    }
    if (count > 0) compareBytes(SplitMix64::mix(argument), 0, count);
    return result;
}

Verification verify(std::span<const std::byte> range, std::uint64_t seed, std::uint64_t offset) noexcept {
    return verify(range.data(), range.size(), seed, offset);
}

}  // namespace corvane::DeterministicContent
