/*
 * Adds one reader's figures at a time to the running totals, clamping integer counts at their
 * limits instead of letting them wrap.
 */
#include "experts/readers/RetiredReaderStatistics.hpp"

#include "platform/numbers/CheckedMath.hpp"

#include <limits>

namespace corvane {
namespace {

// A sum can only overflow in the direction of the amount's sign, which therefore picks the limit.
void addCount(std::int64_t& total, std::int64_t amount) {
    total =
        checkedAdd(total, amount)
            .value_or(amount < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max());
}

}  // namespace

void RetiredReaderStatistics::fold(const TileReaderStatistics& statistics, const std::vector<std::uint64_t>& samples) {
    const auto sum = checkedAdd(bytesRead, statistics.bytesRead);
    // Once either side has overflowed, the total stays at the maximum even if this sum would fit.
    if (byteCountOverflowed || statistics.byteCountOverflowed || !sum) {
        bytesRead = std::numeric_limits<std::uint64_t>::max();
        byteCountOverflowed = true;
    } else {
        bytesRead = *sum;
    }
    addCount(readCount, statistics.readCount);
    addCount(shortReadCount, statistics.shortReadCount);
    addCount(errorCount, statistics.errorCount);
    // Later errors are still counted, but only the earliest folded text is kept.
    if (!firstError) firstError = statistics.firstError;
    slotWaitSeconds += statistics.slotWaitSeconds;
    latencySamples.insert(latencySamples.end(), samples.begin(), samples.end());
    for (const std::uint64_t sample : samples) latencySum.add(sample);
}

}  // namespace corvane
