/*
 * Adds up read statistics over many readers, in two ways. The totals start from what the cache
 * kept of its closed readers and then add each open reader's tally, with counts and byte sums that
 * stop at their maximum and do not wrap. Because closed readers leave no routes in those kept
 * statistics, the ledger holds its own reference to each tracked reader and moves its routes into
 * folded_ once the cache has let it go. An owner therefore tracks a reader when it opens it and
 * folds after the cache may have closed some.
 */
#include "kimi-k3/experts/readers/ReaderCacheTotals.hpp"

#include <limits>

#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t cacheMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t cacheMaxI64 = std::numeric_limits<std::int64_t>::max();

// checkedAdd is empty on overflow, and the total then stays at the maximum. No flag records this,
// so a count at the maximum means "at least this many".
void addCount(std::int64_t& total, std::int64_t amount) { total = checkedAdd(total, amount).value_or(cacheMaxI64); }

void addBytes(std::uint64_t& total, std::uint64_t amount) { total = checkedAdd(total, amount).value_or(cacheMaxU64); }

}  // namespace

void addRoutes(UncachedReadRoutes& a, const UncachedReadRoutes& b) {
    addCount(a.directReadCount, b.directReadCount);
    addBytes(a.directBytes, b.directBytes);
    addCount(a.cacheDroppedReadCount, b.cacheDroppedReadCount);
    addBytes(a.cacheDroppedBytes, b.cacheDroppedBytes);
}

UncachedReadRoutes readUncachedRoutes(const StrictReader& o) {
    // Filled locally and returned whole, so a key that cannot be read leaves the caller without a
    // half-filled value.
    UncachedReadRoutes r;
    r.directReadCount = o.int64("directReadCount");
    r.directBytes = o.uint64("directBytes");
    r.cacheDroppedReadCount = o.int64("cacheDroppedReadCount");
    r.cacheDroppedBytes = o.uint64("cacheDroppedBytes");
    return r;
}

std::string uncachedPathName(const UncachedReadRoutes& routes) {
    const bool direct = routes.directReadCount > 0;
    const bool dropped = routes.cacheDroppedReadCount > 0;
    if (direct && dropped) return "O_DIRECT + POSIX_FADV_DONTNEED";
    if (direct) return "O_DIRECT";
    if (dropped) return "POSIX_FADV_DONTNEED";
    return "none";
}

namespace {

ReaderCacheTotals totalsOf(const BoundedReaderCache& cache, bool withSamples) {
    ReaderCacheTotals totals;
    const RetiredReaderStatistics& retired = cache.retired();
    totals.bytesRead = retired.bytesRead;
    totals.byteCountOverflowed = retired.byteCountOverflowed;
    // The flag and the maximum go together in these totals, so a flagged retired sum is raised to
    // the maximum whatever value it carried.
    if (retired.byteCountOverflowed) totals.bytesRead = cacheMaxU64;
    totals.readCount = retired.readCount;
    totals.shortReadCount = retired.shortReadCount;
    totals.errorCount = retired.errorCount;
    totals.firstError = retired.firstError;
    totals.slotWaitSeconds = retired.slotWaitSeconds;
    if (withSamples) totals.latencySamples = retired.latencySamples;
    // A copy, so adding the open readers below leaves the cache's retired sum untouched.
    SaturatingSum latency = retired.latencySum;
    for (const auto& [path, reader] : cache.readers()) {
        // Counts and latency both come from this one tally call.
        const TileReader::Tally tally = reader->tally();
        const TileReaderStatistics& statistics = tally.counts;
        const auto sum = checkedAdd(totals.bytesRead, statistics.bytesRead);
        // The flags are tested beside the sum because the addition alone can succeed after an
        // overflow: the maximum plus a reader with 0 bytes is a valid sum, yet the total must stay
        // flagged.
        if (totals.byteCountOverflowed || statistics.byteCountOverflowed || !sum) {
            totals.bytesRead = cacheMaxU64;
            totals.byteCountOverflowed = true;
        } else {
            totals.bytesRead = *sum;
        }
        addCount(totals.readCount, statistics.readCount);
        addCount(totals.shortReadCount, statistics.shortReadCount);
        addCount(totals.errorCount, statistics.errorCount);
        if (!totals.firstError) totals.firstError = statistics.firstError;
        totals.slotWaitSeconds += statistics.slotWaitSeconds;
        if (statistics.uncachedRoutes) {
            // Created by the first reader that has routes, so the total stays absent, not zero,
            // when no open reader counts them.
            if (!totals.uncachedRoutes) totals.uncachedRoutes = UncachedReadRoutes{};
            addRoutes(*totals.uncachedRoutes, *statistics.uncachedRoutes);
        }
        // A saturated reader sum is the maximum, which saturates the total as the samples would.
        latency.add(tally.latency.effectiveValue());
        // Only the sample list depends on this switch; the latency sum above is kept either way.
        if (withSamples) {
            const std::vector<std::uint64_t> samples = reader->latencySamplesNanoseconds();
            totals.latencySamples.insert(totals.latencySamples.end(), samples.begin(), samples.end());
        }
    }
    totals.latencyNanoseconds = latency.effectiveValue();
    totals.latencySumOverflowed = latency.didOverflow;
    return totals;
}

}  // namespace

ReaderCacheTotals ReaderCacheTotals::of(const BoundedReaderCache& cache) { return totalsOf(cache, true); }

ReaderCacheTotals ReaderCacheTotals::countsOf(const BoundedReaderCache& cache) { return totalsOf(cache, false); }

}  // namespace corvane

namespace corvane {

// The reader must not be null, since later folds and totals dereference it. Tracking one reader
// twice would count its routes twice.
void UncachedRouteLedger::track(std::shared_ptr<TileReader> reader) { tracked_.push_back(std::move(reader)); }

void UncachedRouteLedger::foldReleased(const BoundedReaderCache& cache) {
    std::vector<std::shared_ptr<TileReader>> kept;
    for (auto& reader : tracked_) {
        const auto found = cache.readers().find(reader->path());
        // The pointer is compared as well as the path: the cache may have closed this reader and
        // opened a new one for the same file, and the old reader's routes must then be folded.
        if (found != cache.readers().end() && found->second == reader) {
            kept.push_back(std::move(reader));
        } else if (const auto routes = reader->tally().counts.uncachedRoutes) {
            // The reader is not put into kept, so its routes enter folded_ once, with the counts
            // it has at this moment.
            addRoutes(folded_, *routes);
        }
    }
    tracked_ = std::move(kept);
}

UncachedReadRoutes UncachedRouteLedger::total() const {
    // Works on a copy, so asking for the total folds nothing and can be repeated.
    UncachedReadRoutes sum = folded_;
    for (const auto& reader : tracked_) {
        if (const auto routes = reader->tally().counts.uncachedRoutes) addRoutes(sum, *routes);
    }
    return sum;
}

}  // namespace corvane
