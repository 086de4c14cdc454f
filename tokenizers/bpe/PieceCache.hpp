// The ids of pieces already encoded during one encode call. Words recur in text far more often
// than not, and a piece's merge depends on its bytes alone, so a repeat copies the ids kept for
// the first occurrence instead of merging again. Keys are views into the caller's text, so the
// cache lives no longer than one call. A repeat is found in two steps: one four-byte slot, which
// holds seven bits of the hash beside the entry's index and so rejects most other pieces, and the
// entry, which holds a copy of a piece's first 16 bytes (enough to compare most pieces without
// reading the text) and, for a piece of one or two ids, the ids themselves; longer id lists sit in
// one array of their own. The table grows from a small size to a fixed ceiling, after which new
// pieces are simply not kept.
#pragma once

#include "tokenizers/bpe/ByteHash.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::bpe {

class PieceCache {
public:
    // Pieces longer than this are not kept: long runs rarely recur and cost a second hash.
    static constexpr std::size_t longestKeptPiece = 256;
    // The largest ceiling: entry indices fill the lower 24 bits of a slot, and at most half of the
    // slots hold pieces.
    static constexpr std::size_t largestCeiling = std::size_t{1} << 25;

    // `ceiling`: the most slots the table grows to (at most largestCeiling); at most half of them
    // hold pieces.
    explicit PieceCache(std::size_t ceiling = std::size_t{1} << 16) : ceiling_(std::min(ceiling, largestCeiling)) {}

    // Sizes the table for about `pieces` distinct pieces up front (within the ceiling), so a long
    // text does not rehash it step by step.
    void expect(std::size_t pieces) {
        std::size_t size = 256;
        while (size < pieces * 2 && size < ceiling_) size *= 2;
        if (size <= slots_.size()) return;
        slots_.assign(size, 0);
        for (std::uint32_t entry = 0; entry < entries_.size(); ++entry) {
            const Entry& e = entries_[entry];
            place(hashBytes(std::string_view(e.key, e.length)), entry);
        }
        entries_.reserve(size / 2);
    }

    static std::uint64_t hashOf(std::string_view piece) noexcept { return hashBytes(piece); }

    // The ids of a piece kept before, or nothing. The view lives until the next `keep`.
    std::optional<std::span<const std::int64_t>> find(std::string_view piece, std::uint64_t hash) const noexcept {
        if (slots_.empty()) return std::nullopt;
        const std::uint32_t tag = tagOf(hash);
        const Inline shortCopy = inlineCopy(piece);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) return std::nullopt;
            if ((slot & tagBits) != tag) continue;
            const Entry& entry = entries_[slot & indexBits];
            if (entry.length != piece.size()) continue;
            const bool same = piece.size() <= sizeof(Inline)
                                  ? entry.copy.low == shortCopy.low && entry.copy.high == shortCopy.high
                                  : std::memcmp(entry.key, piece.data(), piece.size()) == 0;
            if (!same) continue;
            if (entry.idCount <= inlineIDCount) return std::span<const std::int64_t>(entry.ids.data(), entry.idCount);
            return std::span<const std::int64_t>(ids_.data() + entry.ids[0], entry.idCount);
        }
    }

    // Keeps a piece and its ids; `piece` must stay valid for the cache's life.
    void keep(std::string_view piece, std::uint64_t hash, std::span<const std::int64_t> ids) {
        if (piece.empty() || piece.size() > longestKeptPiece) return;
        if ((entries_.size() + 1) * 2 > slots_.size()) {
            if (slots_.size() >= ceiling_) return;
            grow();
        }
        const auto entry = static_cast<std::uint32_t>(entries_.size());
        Entry kept{inlineCopy(piece),
                   piece.data(),
                   static_cast<std::uint32_t>(piece.size()),
                   static_cast<std::uint32_t>(ids.size()),
                   {}};
        if (ids.size() <= inlineIDCount) {
            std::copy(ids.begin(), ids.end(), kept.ids.begin());
        } else {
            kept.ids[0] = static_cast<std::int64_t>(ids_.size());
            ids_.insert(ids_.end(), ids.begin(), ids.end());
        }
        entries_.push_back(kept);
        place(hash, entry);
    }

private:
    static constexpr std::size_t inlineIDCount = 2;
    static constexpr std::uint32_t tagBits = 0xFF000000u;
    static constexpr std::uint32_t indexBits = 0x00FFFFFFu;

    struct Inline {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
    };
    struct Entry {
        Inline copy;
        const char* key = nullptr;
        std::uint32_t length = 0;
        std::uint32_t idCount = 0;
        // The ids when there are at most two, else ids[0] is where they start in ids_.
        std::array<std::int64_t, inlineIDCount> ids{};
    };

    // The piece's first 16 bytes as two words (zero beyond the piece's end).
    static Inline inlineCopy(std::string_view piece) noexcept {
        const std::size_t n = piece.size();
        if (n <= 8) return Inline{wordOfBytes(piece.data(), n), 0};
        return Inline{wordOfBytes(piece.data(), 8), wordOfBytes(piece.data() + 8, n < 16 ? n - 8 : 8)};
    }
    // Seven bits of the hash with the top bit set, in a slot's upper byte: never an empty slot.
    static std::uint32_t tagOf(std::uint64_t hash) noexcept {
        return (0x80u | static_cast<std::uint32_t>((hash >> 40) & 0x7Fu)) << 24;
    }

    void place(std::uint64_t hash, std::uint32_t entry) noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = tagOf(hash) | entry;
    }

    void grow() { expect(slots_.empty() ? 128 : slots_.size()); }

    std::vector<std::uint32_t> slots_;  // zero, or a tag above an entry index
    std::vector<Entry> entries_;
    std::vector<std::int64_t> ids_;  // the id lists too long for their entry
    std::size_t ceiling_;
};

}  // namespace corvane::bpe
