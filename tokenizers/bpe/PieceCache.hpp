// The ids of pieces already encoded during one encode call. Words recur in text far more often
// than not, and a piece's merge depends on its bytes alone, so a repeat copies the ids kept for
// the first occurrence instead of merging again. Keys are views into the caller's text, so the
// cache lives no longer than one call; the ids are copied into the cache's own compact array, so
// a repeat reads them from nearby memory rather than from far back in the output. A one-byte tag
// per slot, in an array of its own, rejects most other pieces before their entry is read, and a
// piece of up to 16 bytes is compared with a copy held in its entry. The table grows from a small
// size to a fixed ceiling, after which new pieces are simply not kept.
#pragma once

#include "tokenizers/bpe/ByteHash.hpp"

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

    // `ceiling`: the most slots the table grows to; at most half of them hold pieces.
    explicit PieceCache(std::size_t ceiling = std::size_t{1} << 16) : ceiling_(ceiling) {}

    // Sizes the table for about `pieces` distinct pieces up front (within the ceiling), so a long
    // text does not rehash it step by step.
    void expect(std::size_t pieces) {
        std::size_t size = 256;
        while (size < pieces * 2 && size < ceiling_) size *= 2;
        if (size <= tags_.size()) return;
        tags_.assign(size, 0);
        slots_.assign(size, 0);
        for (std::uint32_t entry = 0; entry < entries_.size(); ++entry) place(entries_[entry].hash, entry);
        entries_.reserve(size / 2);
    }

    static std::uint64_t hashOf(std::string_view piece) noexcept { return hashBytes(piece); }

    // The ids of a piece kept before, or nothing. The view lives until the next `keep`.
    std::optional<std::span<const std::int64_t>> find(std::string_view piece, std::uint64_t hash) const noexcept {
        if (tags_.empty()) return std::nullopt;
        const std::uint8_t tag = tagOf(hash);
        const Inline shortCopy = inlineCopy(piece);
        const std::size_t mask = tags_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint8_t at = tags_[i];
            if (at == 0) return std::nullopt;
            if (at != tag) continue;
            const Entry& entry = entries_[slots_[i]];
            if (entry.length != piece.size()) continue;
            const bool same = piece.size() <= sizeof(Inline)
                                  ? entry.copy.low == shortCopy.low && entry.copy.high == shortCopy.high
                                  : std::memcmp(entry.key, piece.data(), piece.size()) == 0;
            if (same) return std::span<const std::int64_t>(ids_.data() + entry.firstID, entry.idCount);
        }
    }

    // Keeps a piece and its ids; `piece` must stay valid for the cache's life.
    void keep(std::string_view piece, std::uint64_t hash, std::span<const std::int64_t> ids) {
        if (piece.empty() || piece.size() > longestKeptPiece) return;
        if ((entries_.size() + 1) * 2 > tags_.size()) {
            if (tags_.size() >= ceiling_) return;
            grow();
        }
        const auto entry = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{inlineCopy(piece), piece.data(), static_cast<std::uint32_t>(piece.size()),
                                 static_cast<std::uint32_t>(ids.size()), ids_.size(), hash});
        ids_.insert(ids_.end(), ids.begin(), ids.end());
        place(hash, entry);
    }

private:
    struct Inline {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
    };
    struct Entry {
        Inline copy;
        const char* key = nullptr;
        std::uint32_t length = 0;
        std::uint32_t idCount = 0;
        std::size_t firstID = 0;
        std::uint64_t hash = 0;
    };

    // The piece's first 16 bytes as two words (zero beyond the piece's end).
    static Inline inlineCopy(std::string_view piece) noexcept {
        const std::size_t n = piece.size();
        if (n <= 8) return Inline{wordOfBytes(piece.data(), n), 0};
        return Inline{wordOfBytes(piece.data(), 8), wordOfBytes(piece.data() + 8, n < 16 ? n - 8 : 8)};
    }
    static std::uint8_t tagOf(std::uint64_t hash) noexcept {
        return static_cast<std::uint8_t>(0x80u | static_cast<unsigned>((hash >> 40) & 0x7Fu));
    }

    void place(std::uint64_t hash, std::uint32_t entry) noexcept {
        const std::size_t mask = tags_.size() - 1;
        std::size_t i = hash & mask;
        while (tags_[i] != 0) i = (i + 1) & mask;
        tags_[i] = tagOf(hash);
        slots_[i] = entry;
    }

    void grow() { expect(tags_.empty() ? 128 : tags_.size()); }

    std::vector<std::uint8_t> tags_;
    std::vector<std::uint32_t> slots_;  // entry index, where the tag is not zero
    std::vector<Entry> entries_;
    std::vector<std::int64_t> ids_;
    std::size_t ceiling_;
};

}  // namespace corvane::bpe
