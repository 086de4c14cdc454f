// The merge of two neighbouring tokens, looked up by the pair of their ids: an open-addressing
// table with a power-of-two capacity and a multiplicative hash, since the merge asks it for every
// neighbouring pair it considers, and most pairs it asks about do not merge. Each slot has a
// one-byte tag (zero when empty, else seven bits of the key's hash) in an array of its own, kept
// at most a quarter full: a pair that is absent is usually settled by the tags alone, which are
// small enough to stay in the nearest cache, and a pair's full key and merge are read only when
// its tag matches. Filled once while a vocabulary is built, then only read.
#pragma once

#include "tokenizers/bpe/BytePairMerge.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::bpe {

class PairTable {
public:
    // Ids and ranks must lie in 0 ..< 2^31 - 1 (slots keep them in 32 bits).
    static constexpr std::int64_t idLimit = 0x7FFFFFFFll;

    explicit PairTable(std::size_t expectedCount = 0) { resize(capacityFor(expectedCount)); }

    // Keeps the first merge entered for a pair.
    void insert(std::int64_t left, std::int64_t right, Merge merge) {
        if (capacityFor(count_ + 1) > tags_.size()) grow();
        place(keyOf(left, right), static_cast<std::int32_t>(merge.rank), static_cast<std::int32_t>(merge.token));
    }

    std::optional<Merge> find(std::int64_t left, std::int64_t right) const noexcept {
        const std::uint64_t key = keyOf(left, right);
        const std::uint64_t hash = key * 0x9E3779B97F4A7C15ull;
        const std::uint8_t tag = tagOf(hash);
        const std::size_t mask = tags_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash >> shift_);; i = (i + 1) & mask) {
            const std::uint8_t at = tags_[i];
            if (at == tag && slots_[i].key == key) return Merge{slots_[i].rank, slots_[i].token};
            if (at == 0) return std::nullopt;
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int32_t rank = 0;
        std::int32_t token = 0;
    };

    static std::uint64_t keyOf(std::int64_t left, std::int64_t right) noexcept {
        return (static_cast<std::uint64_t>(left) << 32) | static_cast<std::uint64_t>(right);
    }
    // Seven middle bits of the hash, apart from the top bits the index takes, and never zero.
    static std::uint8_t tagOf(std::uint64_t hash) noexcept {
        return static_cast<std::uint8_t>(0x80u | static_cast<unsigned>((hash >> 32) & 0x7Fu));
    }
    static std::size_t capacityFor(std::size_t count) noexcept {
        std::size_t capacity = 16;
        while (capacity < count * 4) capacity *= 2;
        return capacity;
    }
    void resize(std::size_t capacity) {
        tags_.assign(capacity, 0);
        slots_.assign(capacity, Slot{});
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
        count_ = 0;
    }
    void place(std::uint64_t key, std::int32_t rank, std::int32_t token) {
        const std::uint64_t hash = key * 0x9E3779B97F4A7C15ull;
        const std::size_t mask = tags_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash >> shift_);; i = (i + 1) & mask) {
            if (tags_[i] != 0 && slots_[i].key == key) return;
            if (tags_[i] == 0) {
                tags_[i] = tagOf(hash);
                slots_[i] = Slot{key, rank, token};
                ++count_;
                return;
            }
        }
    }
    void grow() {
        std::vector<std::uint8_t> oldTags;
        std::vector<Slot> oldSlots;
        oldTags.swap(tags_);
        oldSlots.swap(slots_);
        resize(oldTags.size() * 2);
        for (std::size_t i = 0; i < oldTags.size(); ++i) {
            if (oldTags[i] != 0) place(oldSlots[i].key, oldSlots[i].rank, oldSlots[i].token);
        }
    }

    std::vector<std::uint8_t> tags_;
    std::vector<Slot> slots_;
    unsigned shift_ = 60;
    std::size_t count_ = 0;
};

}  // namespace corvane::bpe
