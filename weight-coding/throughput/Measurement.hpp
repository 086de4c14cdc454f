// What one decode-pool measurement found: totals and rates of the decoded chunks, the mean
// time split of one job, the job-latency distribution, the load average around the run and
// each worker's share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "weight-coding/throughput/DecodePlane.hpp"
#include "weight-coding/throughput/FrameLatency.hpp"

namespace corvane::CodedDecodeThroughput {

struct WorkerShare {
    std::int64_t worker = 0;
    std::string qualityOfService;
    std::int64_t chunks = 0;
    std::uint64_t decodedBytes = 0;
    double meanEntropyDecodeUs = 0;
    double minEntropyDecodeUs = 0;
    double meanJobCPUUs = 0;

    bool operator==(const WorkerShare&) const = default;
};

// Mean microseconds of one job, split into its parts.
struct PerChunk {
    double entropyDecodeUs = 0;
    double copyOutUs = 0;
    double otherInJobUs = 0;
    double poolOverheadUs = 0;
    double jobWallUs = 0;
    double jobCPUUs = 0;
    double cpuToWall = 0;
    double minEntropyDecodeUs = 0;

    bool operator==(const PerChunk&) const = default;
};

struct Measurement {
    Plane plane = Plane::bf16HighPlane;
    std::int64_t workers = 0;
    double samplePasses = 0;
    std::int64_t chunksDecoded = 0;
    std::uint64_t storedBytes = 0;
    std::uint64_t decodedBytes = 0;
    double wallSeconds = 0;
    double workerSeconds = 0;
    double decodedGBPerSecond = 0;
    double storedGBPerSecond = 0;
    double decodedGBPerWorkerSecond = 0;
    std::int64_t contextBytesPerWorker = 0;
    Latency frameLatency;
    PerChunk perChunk;
    std::optional<double> loadAverageStart;
    std::optional<double> loadAverageEnd;
    std::vector<WorkerShare> perWorker;

    bool operator==(const Measurement&) const = default;
};

// bytes / seconds / 1e9, or 0 when seconds is not positive.
double gigabytesPerSecond(std::uint64_t bytes, double seconds);

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(WorkerShare, worker, qualityOfService, chunks, decodedBytes, meanEntropyDecodeUs,
                                   minEntropyDecodeUs, meanJobCPUUs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PerChunk, entropyDecodeUs, copyOutUs, otherInJobUs, poolOverheadUs, jobWallUs,
                                   jobCPUUs, cpuToWall, minEntropyDecodeUs)
// Absent load averages leave their members out.
void to_json(nlohmann::json& json, const Measurement& measurement);
void from_json(const nlohmann::json& json, Measurement& measurement);

}  // namespace corvane::CodedDecodeThroughput
