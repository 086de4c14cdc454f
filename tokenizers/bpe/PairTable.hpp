// The merge of two neighbouring tokens, looked up by the pair of their ids, which the merge asks
// for every neighbouring pair it considers. A cuckoo table: each pair lives in one of two slots
// given by two multiplicative hashes, so a lookup reads both slots, with no probing loop, and
// picks the one that holds the pair (the compiler may pick with a branch: measured, that was
// faster than forcing a select, as the processor runs ahead on its predictions).
// Filled once while a vocabulary is built (kept at most two fifths full, doubling whenever a pair
// finds no place), then only read. Pairs of two ids below 256 (in byte-level vocabularies, mostly
// the single bytes, whose pairs every word starts from) are also kept in a table indexed by the
// two ids, which answers them with one read and no hashing.
#pragma once

#include "tokenizers/bpe/BytePairMerge.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::bpe {

class PairTable {
public:
    // Ids and ranks must lie in 0 ..< 2^31 - 1 (slots keep them in 32 bits).
    static constexpr std::int64_t idLimit = 0x7FFFFFFFll;

    explicit PairTable(std::size_t expectedCount = 0) : small_(newSmallTable()) {
        std::memset(small_.get(), 0xFF, smallTableBytes);  // every pair: noSmallRank
        resize(capacityFor(expectedCount));
    }
    PairTable(const PairTable& other)
        : small_(newSmallTable()), slots_(other.slots_), shift_(other.shift_), count_(other.count_) {
        std::memcpy(small_.get(), other.small_.get(), smallTableBytes);
    }
    PairTable& operator=(const PairTable& other) {
        if (this != &other) *this = PairTable(other);
        return *this;
    }
    PairTable(PairTable&&) noexcept = default;
    PairTable& operator=(PairTable&&) noexcept = default;

    // Keeps the first merge entered for a pair.
    void insert(std::int64_t left, std::int64_t right, Merge merge) {
        const std::uint64_t key = keyOf(left, right);
        if (key == emptyKey) return;
        if (slots_[firstIndex(key)].key == key || slots_[secondIndex(key)].key == key) return;
        if (isSmall(left, right)) {
            small_[smallIndex(left, right)] =
                SmallMerge{static_cast<std::int32_t>(merge.rank), static_cast<std::int32_t>(merge.token)};
        }
        if (capacityFor(count_ + 1) > slots_.size()) rebuild(slots_.size() * 2);
        Slot pending{key, static_cast<std::int32_t>(merge.rank), static_cast<std::int32_t>(merge.token)};
        while (!place(pending)) rebuild(slots_.size() * 2);
    }

    // The merge of a pair, or a Merge of noMergeRank.
    Merge mergeOf(std::int64_t left, std::int64_t right) const noexcept {
        if (isSmall(left, right)) {
            const SmallMerge& small = small_[smallIndex(left, right)];
            return Merge{small.rank == noSmallRank ? noMergeRank : small.rank, small.token};
        }
        const std::uint64_t key = keyOf(left, right);
        const Slot& first = slots_[firstIndex(key)];
        const Slot& second = slots_[secondIndex(key)];
        // A key spelling the empty one (only from ids outside the limit) is never found.
        const bool valid = key != emptyKey;
        const bool inFirst = valid && first.key == key;
        const bool inSecond = valid && second.key == key;
        const std::int64_t rank = inFirst ? first.rank : inSecond ? second.rank : noMergeRank;
        const std::int64_t token = inFirst ? first.token : second.token;
        return Merge{rank, token};
    }

    std::optional<Merge> find(std::int64_t left, std::int64_t right) const noexcept {
        const Merge merge = mergeOf(left, right);
        if (merge.rank == noMergeRank) return std::nullopt;
        return merge;
    }

private:
    // Pairs of two ids below smallIds are also kept in a table indexed by the ids themselves.
    // Filled with bytes 0xFF at the start (one memset rather than a loop over 65,536 entries).
    static constexpr std::int64_t smallIds = 256;
    static constexpr std::int32_t noSmallRank = -1;
    struct SmallMerge {
        std::int32_t rank;
        std::int32_t token;
    };
    static constexpr std::size_t smallTableBytes = smallIds * smallIds * sizeof(SmallMerge);
    static std::unique_ptr<SmallMerge[]> newSmallTable() {
        return std::make_unique_for_overwrite<SmallMerge[]>(smallIds * smallIds);
    }
    static bool isSmall(std::int64_t left, std::int64_t right) noexcept {
        return static_cast<std::uint64_t>(left | right) < static_cast<std::uint64_t>(smallIds);
    }
    static std::size_t smallIndex(std::int64_t left, std::int64_t right) noexcept {
        return static_cast<std::size_t>(left * smallIds + right);
    }
    std::unique_ptr<SmallMerge[]> small_;

    static constexpr std::uint64_t emptyKey = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = emptyKey;
        std::int32_t rank = 0;
        std::int32_t token = 0;
    };

    static std::uint64_t keyOf(std::int64_t left, std::int64_t right) noexcept {
        return (static_cast<std::uint64_t>(left) << 32) | static_cast<std::uint32_t>(right);
    }
    std::size_t firstIndex(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::size_t secondIndex(std::uint64_t key) const noexcept {
        const std::uint64_t mixed = (key ^ (key >> 29)) * 0xD6E8FEB86659FD93ull;
        return static_cast<std::size_t>(mixed >> shift_);
    }
    static std::size_t capacityFor(std::size_t count) noexcept {
        std::size_t capacity = 16;
        while (capacity * 2 < count * 5) capacity *= 2;
        return capacity;
    }
    void resize(std::size_t capacity) {
        slots_.assign(capacity, Slot{});
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
        count_ = 0;
    }
    // Places `pending`, moving residents to their other slot as needed; false (with the pair
    // still left in `pending`) when the moves run too long.
    bool place(Slot& pending) noexcept {
        std::size_t at = firstIndex(pending.key);
        for (int move = 0; move < 96; ++move) {
            if (slots_[at].key == emptyKey) {
                slots_[at] = pending;
                ++count_;
                return true;
            }
            const std::size_t other =
                at == firstIndex(pending.key) ? secondIndex(pending.key) : firstIndex(pending.key);
            if (slots_[other].key == emptyKey) {
                slots_[other] = pending;
                ++count_;
                return true;
            }
            std::swap(pending, slots_[at]);
            // The evicted pair goes to whichever of its slots it was not in.
            at = at == firstIndex(pending.key) ? secondIndex(pending.key) : firstIndex(pending.key);
        }
        return false;
    }
    // Places every pair again in a table of `capacity` slots (or more, should one not fit).
    void rebuild(std::size_t capacity) {
        std::vector<Slot> pairs;
        pairs.reserve(count_ + 1);
        for (const Slot& slot : slots_) {
            if (slot.key != emptyKey) pairs.push_back(slot);
        }
        for (bool placed = false; !placed; capacity *= 2) {
            resize(capacity);
            placed = true;
            for (Slot pair : pairs) {
                if (!place(pair)) {
                    placed = false;
                    break;
                }
            }
        }
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 60;
    std::size_t count_ = 0;
};

}  // namespace corvane::bpe
