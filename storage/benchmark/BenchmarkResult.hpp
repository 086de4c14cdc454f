// The record of one storage read benchmark run: when and on what it ran, what it was asked to
// do, what it measured, memory, latency and content checks; with its JSON and text forms, and
// the rule that tells when the page cache may have confounded the figures.
#pragma once

#include "storage/benchmark/BenchmarkConfiguration.hpp"
#include "storage/core/ReadBufferArena.hpp"
#include "storage/environment/DeviceInfo.hpp"
#include "storage/environment/StorageInfo.hpp"
#include "storage/stats/LatencyStatistics.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct RuntimeInfo {
    std::string name = "corvane";
    std::string version;
    std::string ioMode;
    std::string workerModel;
    std::string thermalStateStart;
    std::string thermalStateEnd;
    bool lowPowerModeEnabled = false;
    std::vector<std::string> commandLine;
    bool operator==(const RuntimeInfo&) const = default;
};

struct WorkloadInfo {
    std::string path;
    // The span's further files (empty: `path` alone); `fileSizeBytes` is then the span's total.
    std::vector<std::string> morePaths;
    std::uint64_t fileSizeBytes = 0;
    std::int64_t readSizeBytes = 0;
    std::int64_t queueDepth = 0;
    double durationSeconds = 0;
    double warmupSeconds = 0;
    std::string pattern;
    std::string mode;
    std::string dispatchioChannels;
    // "f_nocache" only when the reads really bypassed the page cache.
    std::string cacheMode;
    std::string cacheNote;
    bool cacheConfoundedRisk = false;
    std::uint64_t seed = 0;
    bool verify = false;
    std::int64_t verifySampleInterval = 0;
    std::uint64_t blockCount = 0;
    std::uint64_t addressableBytes = 0;
    // Whether the configuration asked to bypass the cache, and how the reads were served:
    // "O_DIRECT", "POSIX_FADV_DONTNEED" (read through the cache, pages dropped after) or
    // "page_cache".
    bool cacheBypassRequested = false;
    std::string cacheRoute;
    bool operator==(const WorkloadInfo&) const = default;
};

struct MemoryReport {
    std::optional<std::uint64_t> peakResidentBytes;
    std::optional<std::uint64_t> residentBytesAtEnd;
    // The pages that backed the read buffers (absent when no buffer was made).
    std::optional<ReadBufferPages> readBuffers;
    bool operator==(const MemoryReport&) const = default;
};

struct IOReport {
    std::int64_t readCount = 0;
    std::uint64_t bytesRequested = 0;
    std::uint64_t bytesRead = 0;
    std::int64_t shortReadCount = 0;
    std::int64_t errorCount = 0;
    std::optional<std::string> firstError;
    double wallSeconds = 0;
    double throughputMbPerSecond = 0;
    double throughputMibPerSecond = 0;
    double iops = 0;
    bool operator==(const IOReport&) const = default;
};

struct CorrectnessReport {
    std::string status;
    bool verifyEnabled = false;
    std::int64_t verifiedReadCount = 0;
    std::int64_t verifiedBytes = 0;
    std::int64_t mismatchedBytes = 0;
    std::optional<std::uint64_t> firstMismatchOffset;
    std::int64_t shortReadCount = 0;
    std::int64_t errorCount = 0;
    bool passed() const { return status != "failed"; }
    bool operator==(const CorrectnessReport&) const = default;
};

struct BenchmarkResult {
    static constexpr int schemaVersion = 1;

    std::string timestamp;
    std::string gitRevision;
    DeviceInfo device;
    OSInfo os;
    StorageInfo storage;
    RuntimeInfo runtime;
    WorkloadInfo workload;
    MemoryReport memory;
    IOReport io;
    LatencyStatistics latency;
    CorrectnessReport correctness;

    bool operator==(const BenchmarkResult&) const = default;

    // Lines joined with "\n", no final line feed.
    std::string renderText() const;
};

// Snake-case top level, camel-case nested records; absent values written as null.
void to_json(nlohmann::json& json, const BenchmarkResult& result);

namespace CacheConfounding {
inline constexpr std::uint64_t riskFactor = 2;
bool isAtRisk(std::uint64_t fileSizeBytes, std::uint64_t physicalMemoryBytes);
std::optional<std::string> warning(std::uint64_t fileSizeBytes, std::uint64_t physicalMemoryBytes, bool noCache);
}  // namespace CacheConfounding

// The I/O and correctness sections derived from a run's accounting.
IOReport makeIOReport(std::int64_t readCount, std::uint64_t bytesRequested, std::uint64_t bytesRead,
                      std::int64_t shortReadCount, std::int64_t errorCount, std::optional<std::string> firstError,
                      double wallSeconds);
CorrectnessReport makeCorrectnessReport(bool verify, std::int64_t verifiedReadCount, std::int64_t comparedBytes,
                                        std::int64_t mismatchedBytes, std::optional<std::uint64_t> firstMismatchOffset,
                                        std::int64_t shortReadCount, std::int64_t errorCount);

}  // namespace corvane
