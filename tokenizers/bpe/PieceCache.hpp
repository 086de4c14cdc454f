// The ids of pieces already encoded during one encode call. Words recur in text far more often
// than not, and a piece's merge depends on its bytes alone, so a repeat copies the ids that the
// first occurrence left in the output instead of merging again. Keys are views into the caller's
// text and values positions in the caller's output, so the cache lives no longer than one call.
// It grows from a small table to a fixed ceiling, after which new pieces are simply not kept.
#pragma once

#include "tokenizers/bpe/ByteHash.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace corvane::bpe {

class PieceCache {
public:
    // Pieces longer than this are not kept: long runs rarely recur and cost a second hash.
    static constexpr std::size_t longestKeptPiece = 256;

    struct Hit {
        std::size_t first = 0;  // where the piece's ids start in the output
        std::size_t count = 0;
    };

    explicit PieceCache(std::size_t ceiling = std::size_t{1} << 16) : ceiling_(ceiling) {}

    static std::uint64_t hashOf(std::string_view piece) noexcept { return hashBytes(piece); }

    // The ids of a piece kept before, or nothing.
    const Hit* find(std::string_view piece, std::uint64_t hash) const noexcept {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.key == nullptr) return nullptr;
            if (slot.hash == hash && slot.length == piece.size() &&
                std::memcmp(slot.key, piece.data(), piece.size()) == 0) {
                return &slot.hit;
            }
        }
    }

    // Keeps a piece whose `count` ids start at `first` in the output; `piece` must stay valid for
    // the cache's life.
    void keep(std::string_view piece, std::uint64_t hash, std::size_t first, std::size_t count) {
        if (piece.empty() || piece.size() > longestKeptPiece) return;
        if ((count_ + 1) * 2 > slots_.size()) {
            if (slots_.size() >= ceiling_) return;
            grow();
        }
        place(Slot{piece.data(), static_cast<std::uint32_t>(piece.size()), hash, Hit{first, count}});
        ++count_;
    }

private:
    struct Slot {
        const char* key = nullptr;
        std::uint32_t length = 0;
        std::uint64_t hash = 0;
        Hit hit;
    };

    void place(const Slot& entry) noexcept {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = entry.hash & mask;; i = (i + 1) & mask) {
            if (slots_[i].key == nullptr) {
                slots_[i] = entry;
                return;
            }
        }
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
        for (const Slot& slot : old) {
            if (slot.key != nullptr) place(slot);
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::size_t ceiling_;
};

}  // namespace corvane::bpe
