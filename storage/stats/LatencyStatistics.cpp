/*
 * Sorts the samples once, so that the minimum, maximum and percentiles are read by position, and
 * converts nanoseconds to microseconds last.
 */
#include "storage/stats/LatencyStatistics.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

// Needs an ascending, non-empty list: with n = 0 the clamp's upper bound would fall below its
// lower one. For 10 samples, percentile 50 has rank 5 and reads index 4, while 95 gives ceil(9.5)
// = 10 and reads index 9.
std::uint64_t nearestRank(const std::vector<std::uint64_t>& sorted, double percentile) {
    const auto n = static_cast<double>(sorted.size());
    const double rank = std::ceil((percentile / 100.0) * n);
    const double index = std::clamp(rank - 1.0, 0.0, n - 1.0);
    return sorted[static_cast<std::size_t>(index)];
}

double microseconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1000.0; }

}  // namespace

std::optional<LatencyStatistics> LatencyStatistics::summarize(std::vector<std::uint64_t> samplesNs) {
    if (samplesNs.empty()) return std::nullopt;
    std::sort(samplesNs.begin(), samplesNs.end());
    std::uint64_t sum = 0;
    for (const std::uint64_t sample : samplesNs) sum += sample;  // wraps modulo 2^64 by definition
    const auto n = static_cast<double>(samplesNs.size());

    LatencyStatistics s;
    s.sampleCount = static_cast<std::int64_t>(samplesNs.size());
    s.minUs = microseconds(samplesNs.front());
    s.meanUs = static_cast<double>(sum) / n / 1000.0;
    s.p50Us = microseconds(nearestRank(samplesNs, 50));
    s.p95Us = microseconds(nearestRank(samplesNs, 95));
    s.p99Us = microseconds(nearestRank(samplesNs, 99));
    s.maxUs = microseconds(samplesNs.back());
    return s;
}

}  // namespace corvane
