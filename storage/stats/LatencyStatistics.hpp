// A summary of per-read latencies: count, minimum, mean, nearest-rank 50th/95th/99th percentiles
// and maximum, in microseconds, from samples in nanoseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct LatencyStatistics {
    std::int64_t sampleCount = 0;
    double minUs = 0;
    double meanUs = 0;
    double p50Us = 0;
    double p95Us = 0;
    double p99Us = 0;
    double maxUs = 0;

    // None for an empty list. The mean adds the samples modulo 2^64; percentile p takes the sample
    // at index ceil(p / 100 x n) - 1 of the sorted list, clamped to 0 ... n - 1. Pass the list
    // with std::move to let it be sorted in place.
    static std::optional<LatencyStatistics> summarize(std::vector<std::uint64_t> samplesNs);

    bool operator==(const LatencyStatistics&) const = default;
};

// Members "sampleCount", "minUs", "meanUs", "p50Us", "p95Us", "p99Us", "maxUs" (in this order in
// an ordered_json); reading requires all seven.
template <typename Json>
void to_json(Json& json, const LatencyStatistics& s) {
    json = Json::object();
    json["sampleCount"] = s.sampleCount;
    json["minUs"] = s.minUs;
    json["meanUs"] = s.meanUs;
    json["p50Us"] = s.p50Us;
    json["p95Us"] = s.p95Us;
    json["p99Us"] = s.p99Us;
    json["maxUs"] = s.maxUs;
}

template <typename Json>
void from_json(const Json& json, LatencyStatistics& s) {
    json.at("sampleCount").get_to(s.sampleCount);
    json.at("minUs").get_to(s.minUs);
    json.at("meanUs").get_to(s.meanUs);
    json.at("p50Us").get_to(s.p50Us);
    json.at("p95Us").get_to(s.p95Us);
    json.at("p99Us").get_to(s.p99Us);
    json.at("maxUs").get_to(s.maxUs);
}

}  // namespace corvane
