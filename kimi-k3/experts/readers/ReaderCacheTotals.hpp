// The read statistics of one reader cache as a whole: the readers it has closed plus every reader
// open now, added up the way the expert accounts need them (bytes saturating with a flag, counts,
// the first error, slot waits, every latency sample and, for uncached readers, the routes taken).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "experts/readers/BoundedReaderCache.hpp"
#include "storage/reader/TileReaderStatistics.hpp"

namespace corvane {

class StrictReader;

struct ReaderCacheTotals {
    std::uint64_t bytesRead = 0;  // saturating
    bool byteCountOverflowed = false;
    std::int64_t readCount = 0;
    std::int64_t shortReadCount = 0;
    std::int64_t errorCount = 0;
    // The retired readers' first error, else the first open reader's that has one.
    std::optional<std::string> firstError;
    double slotWaitSeconds = 0;
    // Retired samples first, then each open reader's, in nanoseconds.
    std::vector<std::uint64_t> latencySamples;
    std::uint64_t latencyNanoseconds = 0;  // saturating sum of the samples
    bool latencySumOverflowed = false;
    // Present when any reader counted which route its uncached reads took; open readers only
    // (closed readers keep no routes).
    std::optional<UncachedReadRoutes> uncachedRoutes;

    // Snapshots; changes nothing in the cache or its readers.
    static ReaderCacheTotals of(const BoundedReaderCache& cache);
    // The same without the latency samples (left empty), from each reader's running counts: cheap
    // enough to take after every layer.
    static ReaderCacheTotals countsOf(const BoundedReaderCache& cache);
};

// Adds b's routes to a (counts and bytes saturating).
void addRoutes(UncachedReadRoutes& a, const UncachedReadRoutes& b);

// The routes as written under "uncachedReads" (every key required). Throws StrictReadError.
UncachedReadRoutes readUncachedRoutes(const StrictReader& object);

// "O_DIRECT", "POSIX_FADV_DONTNEED", "O_DIRECT + POSIX_FADV_DONTNEED", or "none" without reads:
// the routes uncached reads actually took.
std::string uncachedPathName(const UncachedReadRoutes& routes);

}  // namespace corvane

namespace corvane {

// The uncached routes of every reader a cache has opened for its owner, also after the cache closed
// them (closed readers keep no routes in the cache's retired totals). The owner hands over each
// reader it opens; readers the cache has let go of are folded into a running total.
class UncachedRouteLedger {
public:
    void track(std::shared_ptr<TileReader> reader);
    // Folds the routes of tracked readers that `cache` no longer holds and stops tracking them.
    void foldReleased(const BoundedReaderCache& cache);
    // Folded routes plus those of every reader still tracked.
    UncachedReadRoutes total() const;

private:
    std::vector<std::shared_ptr<TileReader>> tracked_;
    UncachedReadRoutes folded_;
};

}  // namespace corvane
