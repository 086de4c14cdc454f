/*
 * Chooses the offsets each slot reads and adds up what the reads produced. An OffsetScheduler
 * supplies offsets for as long as it is asked, provided the file holds a whole block, so the
 * caller decides when to stop. Workers record into a ReadAccounting of their own and fold it into
 * a SharedAccounting, whose mutex guards the single value the threads share.
 */
#include "storage/benchmark/ReadAccounting.hpp"

#include <cassert>

namespace corvane {
namespace {

// With assertions enabled an overflow stops the program; with NDEBUG the sum stays at the maximum
// instead of wrapping to a small count.
std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    const bool overflow = __builtin_add_overflow(a, b, &sum);
    assert(!overflow && "read accounting overflow");
    return overflow ? UINT64_MAX : sum;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    const bool overflow = __builtin_add_overflow(a, b, &sum);
    assert(!overflow && "read accounting overflow");
    return overflow ? INT64_MAX : sum;
}

// floor(a * b / c) without losing the high bits of the product.
std::uint64_t mulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

}  // namespace

// Cuts the blocks at floor(blocks * slot / slotCount), so neighbouring shares meet without gap or
// overlap: 10 blocks over 4 slots start at 0, 2, 5 and 7 and hold 2, 3, 2 and 3. A partial block
// at the end of the file is not used.
OffsetScheduler::OffsetScheduler(std::uint64_t fileSizeBytes, std::int64_t readSizeBytes, AccessPattern pattern,
                                 std::int64_t slot, std::int64_t slotCount, std::uint64_t seed)
    : readSize(static_cast<std::uint64_t>(readSizeBytes)), pattern(pattern) {
    blocks = fileSizeBytes / readSize;
    const auto s = static_cast<std::uint64_t>(slot);
    const auto n = static_cast<std::uint64_t>(slotCount);
    const std::uint64_t lo = mulDiv(blocks, s, n);
    const std::uint64_t hi = mulDiv(blocks, s + 1, n);
    if (lo < hi) {
        rangeStart = lo;
        rangeCount = hi - lo;
    } else {
        // With fewer blocks than slots some shares are empty, and such a slot takes the whole
        // file. This also keeps the modulo in next() from dividing by zero.
        rangeStart = 0;
        rangeCount = blocks;
    }
    // Mixing in the slot gives each slot its own sequence, repeatable for the same seed.
    random = SplitMix64::mix(SplitMix64::mix(s + 0xD1B54A32D192ED03ull) ^ seed);
}

std::optional<std::uint64_t> OffsetScheduler::next() {
    if (blocks == 0) return std::nullopt;
    std::uint64_t block;
    if (pattern == AccessPattern::sequential) {
        // Starts over at the beginning of the share once its end is reached.
        block = rangeStart + cursor % rangeCount;
        ++cursor;
    } else {
        random += SplitMix64::gamma;
        // Random reads draw from the whole file rather than the slot's share, so two slots may
        // pick the same block.
        block = SplitMix64::mix(random) % blocks;
    }
    return block * readSize;
}

void ReadAccounting::recordRead(std::uint64_t requested, std::uint64_t bytes, std::uint64_t latencyNs) {
    readCount = checkedAdd(readCount, std::int64_t{1});
    bytesRequested = checkedAdd(bytesRequested, requested);
    bytesRead = checkedAdd(bytesRead, bytes);
    latencySamplesNs.push_back(latencyNs);
    if (bytes < requested) shortReadCount = checkedAdd(shortReadCount, std::int64_t{1});
}

void ReadAccounting::recordError(const std::string& text) {
    errorCount = checkedAdd(errorCount, std::int64_t{1});
    if (!firstError) firstError = text;
}

// The error kept depends on merge order, so across threads it need not be the earliest in time.
void ReadAccounting::merge(const ReadAccounting& other) {
    readCount = checkedAdd(readCount, other.readCount);
    bytesRequested = checkedAdd(bytesRequested, other.bytesRequested);
    bytesRead = checkedAdd(bytesRead, other.bytesRead);
    shortReadCount = checkedAdd(shortReadCount, other.shortReadCount);
    errorCount = checkedAdd(errorCount, other.errorCount);
    if (!firstError) firstError = other.firstError;
    latencySamplesNs.insert(latencySamplesNs.end(), other.latencySamplesNs.begin(), other.latencySamplesNs.end());
    verifiedReadCount = checkedAdd(verifiedReadCount, other.verifiedReadCount);
    verification.merge(other.verification);
    if (!readBuffers) readBuffers = other.readBuffers;
}

void SharedAccounting::merge(const ReadAccounting& other) {
    std::lock_guard guard(lock);
    value.merge(other);
}

void SharedAccounting::recordError(const std::string& text) {
    std::lock_guard guard(lock);
    value.recordError(text);
}

std::int64_t SharedAccounting::errorCount() const {
    std::lock_guard guard(lock);
    return value.errorCount;
}

ReadAccounting SharedAccounting::snapshot() const {
    std::lock_guard guard(lock);
    return value;
}

}  // namespace corvane
