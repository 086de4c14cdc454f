/*
 * Merges one set of read counters into another, field by field, with sums that stick at the type's
 * maximum instead of wrapping.
 */
#include "storage/pipeline/UncachedReadRoutes.hpp"

#include <limits>

namespace corvane {
namespace {

void addCount(std::int64_t& total, std::int64_t amount) {
    // The builtin stores the wrapped sum even when it overflows, so the total must be overwritten.
    // A negative amount also sets the maximum.
    if (amount < 0 || __builtin_add_overflow(total, amount, &total)) total = std::numeric_limits<std::int64_t>::max();
}

void addBytes(std::uint64_t& total, std::uint64_t amount) {
    if (__builtin_add_overflow(total, amount, &total)) total = std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

void addUncachedRoutes(UncachedReadRoutes& a, const UncachedReadRoutes& b) {
    addCount(a.directReadCount, b.directReadCount);
    addBytes(a.directBytes, b.directBytes);
    addCount(a.cacheDroppedReadCount, b.cacheDroppedReadCount);
    addBytes(a.cacheDroppedBytes, b.cacheDroppedBytes);
}

}  // namespace corvane
