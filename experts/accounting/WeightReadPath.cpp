/*
 * Words the four uncached byte counts as one line, or names the page cache when uncached reads
 * were not requested.
 */
#include "experts/accounting/WeightReadPath.hpp"

#include "storage/core/ByteSize.hpp"

namespace corvane {

std::string WeightReadPath::text() const {
    // The request decides, not the counts.
    if (!uncachedRequested) return "page cache";
    return "uncached: dense " + formatByteCount(routes.dense.directBytes) + " direct + " +
           formatByteCount(routes.dense.cacheDroppedBytes) + " dropped, expert " +
           formatByteCount(routes.expert.directBytes) + " direct + " +
           formatByteCount(routes.expert.cacheDroppedBytes) + " dropped";
}

}  // namespace corvane
