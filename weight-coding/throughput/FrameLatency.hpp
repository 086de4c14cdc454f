// The distribution of decode-job wall times in microseconds: count, minimum, mean, nearest-rank
// 50th/95th/99th percentiles and maximum; with no durations only the count (0) is present.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::CodedDecodeThroughput {

struct Latency {
    std::int64_t sampleCount = 0;
    std::optional<double> minUs;
    std::optional<double> meanUs;
    std::optional<double> p50Us;
    std::optional<double> p95Us;
    std::optional<double> p99Us;
    std::optional<double> maxUs;

    // Summary of durations in seconds: sorted, converted to microseconds, percentiles by
    // nearest rank. An empty list gives sampleCount 0 and no other member.
    static Latency fromSeconds(std::vector<double> seconds);
    // The value at index max(0, ceil(fraction x n) - 1), capped at n - 1, of n sorted values;
    // 0 for an empty list.
    static double nearestRank(std::span<const double> sorted, double fraction);

    bool operator==(const Latency&) const = default;
};

// Members under the field names; absent values leave their member out.
void to_json(nlohmann::json& json, const Latency& latency);
void from_json(const nlohmann::json& json, Latency& latency);

}  // namespace corvane::CodedDecodeThroughput
