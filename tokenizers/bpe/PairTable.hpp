// The merge of two neighbouring tokens, looked up by the pair of their ids: an open-addressing
// table with a power-of-two capacity and a multiplicative hash, since the merge asks it for every
// neighbouring pair it considers. Filled once while a vocabulary is built, then only read.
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

    explicit PairTable(std::size_t expectedCount = 0) {
        std::size_t capacity = 16;
        while (capacity < expectedCount * 2) capacity *= 2;
        slots_.assign(capacity, Slot{});
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
    }

    // Keeps the first merge entered for a pair.
    void insert(std::int64_t left, std::int64_t right, Merge merge) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(keyOf(left, right), merge);
    }

    std::optional<Merge> find(std::int64_t left, std::int64_t right) const noexcept {
        const std::uint64_t key = keyOf(left, right);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = indexOf(key);; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.key == key) return Merge{slot.rank, slot.token};
            if (slot.key == emptyKey) return std::nullopt;
        }
    }

private:
    static constexpr std::uint64_t emptyKey = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = emptyKey;
        std::int32_t rank = 0;
        std::int32_t token = 0;
    };

    static std::uint64_t keyOf(std::int64_t left, std::int64_t right) noexcept {
        return (static_cast<std::uint64_t>(left) << 32) | static_cast<std::uint64_t>(right);
    }
    std::size_t indexOf(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void place(std::uint64_t key, Merge merge) {
        place(key, static_cast<std::int32_t>(merge.rank), static_cast<std::int32_t>(merge.token));
    }
    void place(std::uint64_t key, std::int32_t rank, std::int32_t token) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = indexOf(key);; i = (i + 1) & mask) {
            if (slots_[i].key == key) return;
            if (slots_[i].key == emptyKey) {
                slots_[i] = Slot{key, rank, token};
                ++count_;
                return;
            }
        }
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{});
        --shift_;
        count_ = 0;
        for (const Slot& slot : old) {
            if (slot.key != emptyKey) place(slot.key, slot.rank, slot.token);
        }
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 60;
    std::size_t count_ = 0;
};

}  // namespace corvane::bpe
