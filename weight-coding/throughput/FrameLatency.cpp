/*
 * Condenses job durations into a percentile summary and carries it to and from JSON. fromSeconds
 * sorts its own copy of the list first, because nearestRank picks values by index and relies on
 * ascending order.
 */
#include "weight-coding/throughput/FrameLatency.hpp"

#include <algorithm>
#include <cmath>

#include "storage/core/JSONOutput.hpp"

namespace corvane::CodedDecodeThroughput {

Latency Latency::fromSeconds(std::vector<double> seconds) {
    Latency latency;
    if (seconds.empty()) return latency;
    std::sort(seconds.begin(), seconds.end());
    double sum = 0;
    // Scaling by a positive factor keeps the sort order, so the minimum, maximum and percentiles
    // can be read from the same vector afterwards.
    for (double& value : seconds) {
        value *= 1e6;
        sum += value;
    }
    latency.sampleCount = static_cast<std::int64_t>(seconds.size());
    latency.minUs = seconds.front();
    latency.maxUs = seconds.back();
    latency.meanUs = sum / static_cast<double>(seconds.size());
    latency.p50Us = nearestRank(seconds, 0.5);
    latency.p95Us = nearestRank(seconds, 0.95);
    latency.p99Us = nearestRank(seconds, 0.99);
    return latency;
}

double Latency::nearestRank(std::span<const double> sorted, double fraction) {
    if (sorted.empty()) return 0;
    // With 10 values, 0.5 gives ceil(5) - 1 = 4, the fifth value, and 0.95 gives ceil(9.5) - 1 =
    // 9, the largest.
    const double rank = std::ceil(fraction * static_cast<double>(sorted.size())) - 1;
    // The unsigned subtraction would wrap for an empty list, which has already returned.
    const double last = static_cast<double>(sorted.size() - 1);
    // A NaN would slip through the clamp and make the cast to an index undefined, so it counts as
    // rank 0. A fraction of 0 gives -1, which is raised to the first value.
    const double index = std::clamp(std::isnan(rank) ? 0.0 : rank, 0.0, last);
    return sorted[static_cast<std::size_t>(index)];
}

void to_json(nlohmann::json& json, const Latency& latency) {
    json = nlohmann::json::object();
    json["sampleCount"] = latency.sampleCount;
    encodeIfPresent(json, "minUs", latency.minUs);
    encodeIfPresent(json, "meanUs", latency.meanUs);
    encodeIfPresent(json, "p50Us", latency.p50Us);
    encodeIfPresent(json, "p95Us", latency.p95Us);
    encodeIfPresent(json, "p99Us", latency.p99Us);
    encodeIfPresent(json, "maxUs", latency.maxUs);
}

void from_json(const nlohmann::json& json, Latency& latency) {
    json.at("sampleCount").get_to(latency.sampleCount);
    latency.minUs = decodeIfPresent<double>(json, "minUs");
    latency.meanUs = decodeIfPresent<double>(json, "meanUs");
    latency.p50Us = decodeIfPresent<double>(json, "p50Us");
    latency.p95Us = decodeIfPresent<double>(json, "p95Us");
    latency.p99Us = decodeIfPresent<double>(json, "p99Us");
    latency.maxUs = decodeIfPresent<double>(json, "maxUs");
}

}  // namespace corvane::CodedDecodeThroughput
