// Byte strings, each with a 64-bit value, kept in one contiguous arena and found through an
// open-addressing index of small slots keyed by a hash of the bytes: a lookup takes a string_view
// and allocates nothing, and a table of a few hundred thousand strings is built without a heap
// node per entry. Most lookups while encoding ask for strings that are absent, so they meet a
// filter first: one bit per hash value (four bits per slot, an eighth of the slots' memory),
// set for every string present, which settles most absent strings from memory small enough to
// stay near. Beside the slots, an array of one-byte tags (zero when empty, else seven bits of
// the hash) settles most of the rest without reading a slot. Entries keep the order they were
// added in. Filled once, then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::bpe {

class ByteStringTable {
public:
    static constexpr std::size_t noEntry = static_cast<std::size_t>(-1);

    explicit ByteStringTable(std::size_t expectedCount = 0, std::size_t expectedBytes = 0);

    // Adds `bytes` with `value` unless they are present already; returns the entry index of the
    // added or present string and whether it was added.
    std::pair<std::size_t, bool> insert(std::string_view bytes, std::int64_t value);

    // The entry of `bytes`, or noEntry.
    std::size_t find(std::string_view bytes) const noexcept;
    // The same, given the bytes' hashBytes.
    std::size_t find(std::string_view bytes, std::uint64_t hash) const noexcept;
    // The value of `bytes`, or nullptr. The pointer lives until the table changes.
    const std::int64_t* findValue(std::string_view bytes) const noexcept {
        const std::size_t entry = find(bytes);
        return entry == noEntry ? nullptr : &entries_[entry].value;
    }

    std::size_t size() const noexcept { return entries_.size(); }
    std::string_view bytesAt(std::size_t entry) const noexcept {
        const Entry& e = entries_[entry];
        return std::string_view(arena_.data() + e.offset, e.length);
    }
    std::int64_t valueAt(std::size_t entry) const noexcept { return entries_[entry].value; }
    std::size_t longestBytes() const noexcept { return longestBytes_; }

private:
    struct Entry {
        std::size_t offset = 0;
        std::size_t length = 0;
        std::int64_t value = 0;
    };
    // A slot holds the upper half of the hash beside the entry index plus one (zero: empty), so
    // most mismatches are rejected without touching the entry or its bytes.
    static std::uint64_t slotOf(std::uint64_t hash, std::size_t entry) noexcept {
        return (hash & 0xFFFFFFFF00000000ull) | static_cast<std::uint64_t>(entry + 1);
    }
    std::size_t firstSlot(std::uint64_t hash) const noexcept {
        return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    static std::uint8_t tagOf(std::uint64_t hash) noexcept {
        return static_cast<std::uint8_t>(0x80u | static_cast<unsigned>((hash >> 8) & 0x7Fu));
    }
    std::size_t filterBit(std::uint64_t hash) const noexcept {
        return static_cast<std::size_t>(hash) & (filter_.size() * 64 - 1);
    }
    void place(std::uint64_t hash, std::size_t entry) noexcept;
    void grow();

    std::vector<char> arena_;
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> filter_;  // slots × 4 bits
    std::vector<std::uint8_t> tags_;
    std::vector<std::uint64_t> slots_;
    unsigned shift_ = 60;
    std::size_t longestBytes_ = 0;
};

}  // namespace corvane::bpe
