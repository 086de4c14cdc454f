/*
 * Indexes byte strings by hash while their bytes and values sit in append-only storage. An insert
 * hashes once, searches with that hash, and only for an absent string appends the bytes and the
 * entry and then places it in the index. A search goes from filter to tags, slots and finally the
 * stored bytes, stopping as soon as one of them rules the string out. Growth rebuilds the filter,
 * tags and slots alone, so entry indices stay valid.
 */
#include "tokenizers/bpe/ByteStringTable.hpp"

#include "tokenizers/bpe/ByteHash.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace corvane::bpe {

namespace {

// Entry indices are kept in the lower 32 bits of a slot.
constexpr std::size_t entryLimit = 0xFFFFFFFEull;

}  // namespace

ByteStringTable::ByteStringTable(std::size_t expectedCount, std::size_t expectedBytes) {
    std::size_t capacity = 16;
    while (capacity < expectedCount * 2 && capacity <= entryLimit) capacity *= 2;
    filter_.assign(capacity / 16, 0);
    tags_.assign(capacity, 0);
    slots_.assign(capacity, 0);
    shift_ = 64;
    // One less for each halving, so the hash product's top bits number the slots: 16 slots give a
    // shift of 60.
    for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
    entries_.reserve(std::min(expectedCount, entryLimit));
    arena_.reserve(expectedBytes);
}

std::size_t ByteStringTable::find(std::string_view bytes) const noexcept { return find(bytes, hashBytes(bytes)); }

std::size_t ByteStringTable::find(std::string_view bytes, std::uint64_t hash) const noexcept {
    const std::size_t bit = filterBit(hash);
    if (((filter_[bit / 64] >> (bit % 64)) & 1u) == 0) return noEntry;
    const std::uint8_t tag = tagOf(hash);
    const std::uint64_t upperHash = hash & 0xFFFFFFFF00000000ull;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = firstSlot(hash);; i = (i + 1) & mask) {
        const std::uint8_t at = tags_[i];
        // Entries are never removed and at least half the tags stay zero, so the probe for an
        // absent string ends here.
        if (at == 0) return noEntry;
        if (at != tag) continue;
        const std::uint64_t slot = slots_[i];
        if ((slot & 0xFFFFFFFF00000000ull) != upperHash) continue;
        const std::size_t entry = static_cast<std::size_t>(slot & 0xFFFFFFFFull) - 1;
        const Entry& e = entries_[entry];
        if (e.length == bytes.size() && std::memcmp(arena_.data() + e.offset, bytes.data(), bytes.size()) == 0) {
            return entry;
        }
    }
}

std::pair<std::size_t, bool> ByteStringTable::insert(std::string_view bytes, std::int64_t value) {
    const std::uint64_t hash = hashBytes(bytes);
    if (const std::size_t present = find(bytes, hash); present != noEntry) return {present, false};
    if (entries_.size() >= entryLimit) throw std::length_error("byte string table is full");
    // With 16 slots the ninth string doubles the table, as (8 + 1) * 2 exceeds 16. This comes
    // before the entry is appended because grow places every entry it finds, and the new one would
    // be placed twice.
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t entry = entries_.size();
    entries_.push_back(Entry{arena_.size(), bytes.size(), value});
    arena_.insert(arena_.end(), bytes.begin(), bytes.end());
    longestBytes_ = std::max(longestBytes_, bytes.size());
    place(hash, entry);
    return {entry, true};
}

// Takes the first free slot without looking for duplicates, so the caller must know the string is
// not indexed yet.
void ByteStringTable::place(std::uint64_t hash, std::size_t entry) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = firstSlot(hash);
    while (tags_[i] != 0) i = (i + 1) & mask;
    tags_[i] = tagOf(hash);
    slots_[i] = slotOf(hash, entry);
    const std::size_t bit = filterBit(hash);
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void ByteStringTable::grow() {
    filter_.assign(filter_.size() * 2, 0);
    tags_.assign(tags_.size() * 2, 0);
    slots_.assign(slots_.size() * 2, 0);
    --shift_;
    for (std::size_t entry = 0; entry < entries_.size(); ++entry) place(hashBytes(bytesAt(entry)), entry);
}

}  // namespace corvane::bpe
