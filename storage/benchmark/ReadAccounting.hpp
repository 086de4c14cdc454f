// Where the storage benchmark's reads go and what they counted: the per-slot offset source
// (sequential shares or seeded random blocks) and the read accounting that workers keep and
// merge.
#pragma once

#include "storage/benchmark/BenchmarkConfiguration.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/core/ReadBufferArena.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class OffsetScheduler {
public:
    // Preconditions: readSizeBytes > 0, slotCount > 0, 0 <= slot < slotCount.
    OffsetScheduler(std::uint64_t fileSizeBytes, std::int64_t readSizeBytes, AccessPattern pattern, std::int64_t slot,
                    std::int64_t slotCount, std::uint64_t seed);

    // The next block-aligned file offset; absent when the file holds no whole block.
    std::optional<std::uint64_t> next();

    std::uint64_t blockCount() const { return blocks; }
    std::uint64_t rangeStartBlock() const { return rangeStart; }
    std::uint64_t rangeBlockCount() const { return rangeCount; }

private:
    std::uint64_t readSize;
    std::uint64_t blocks;
    std::uint64_t rangeStart;
    std::uint64_t rangeCount;
    AccessPattern pattern;
    std::uint64_t random;
    std::uint64_t cursor = 0;
};

struct ReadAccounting {
    std::int64_t readCount = 0;
    std::uint64_t bytesRequested = 0;
    std::uint64_t bytesRead = 0;
    std::int64_t shortReadCount = 0;
    std::int64_t errorCount = 0;
    std::optional<std::string> firstError;
    std::vector<std::uint64_t> latencySamplesNs;
    std::int64_t verifiedReadCount = 0;
    DeterministicContent::Verification verification;
    // What backed the read buffers, measured while they were in use.
    std::optional<ReadBufferPages> readBuffers;

    // One measured read that returned `bytes` of `requested` after `latencyNs`.
    void recordRead(std::uint64_t requested, std::uint64_t bytes, std::uint64_t latencyNs);
    void recordError(const std::string& text);
    // Folds another accounting in: counts add, the first error here is kept, samples append.
    void merge(const ReadAccounting& other);
};

// One accounting shared by several threads; every access holds its lock.
class SharedAccounting {
public:
    void merge(const ReadAccounting& other);
    void recordError(const std::string& text);
    std::int64_t errorCount() const;
    ReadAccounting snapshot() const;
    template <typename Update>
    void update(Update&& change) {
        std::lock_guard guard(lock);
        change(value);
    }

private:
    mutable std::mutex lock;
    ReadAccounting value;
};

}  // namespace corvane
