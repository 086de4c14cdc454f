/*
 * Derives the cache hit rate from the two lookup counters: 3 hits and 1 miss give 0.75.
 */
#include "storage/pool/BufferPoolStatistics.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

double BufferPoolStatistics::cacheHitRate() const {
    const double lookups = static_cast<double>(cacheHitCount) + static_cast<double>(cacheMissCount);
    return lookups > 0 ? static_cast<double>(cacheHitCount) / lookups : 0.0;
}

}  // namespace corvane
