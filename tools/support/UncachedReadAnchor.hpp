// The anchor the V4 read benchmarks set beside their figures: storage-benchmark's uncached pread rate
// over one file at one read size (whole 4 KiB blocks, at most the file) and queue depth, as JSON
// (file name, read bytes, queue depth, route, MB/s).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "storage/benchmark/StorageBenchmark.hpp"

namespace corvane::tools {

inline nlohmann::json uncachedReadAnchor(const std::filesystem::path& file, std::int64_t readSize,
                                         std::int64_t queueDepth, AccessPattern pattern, double durationSeconds,
                                         std::uint64_t seed) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    const BenchmarkConfiguration configuration{
        .path = file.string(),
        .readSizeBytes = std::max<std::int64_t>(4096, std::min(readSize, size) / 4096 * 4096),
        .queueDepth = queueDepth,
        .durationSeconds = durationSeconds,
        .warmupSeconds = durationSeconds / 10,
        .pattern = pattern,
        .mode = IOMode::pread,
        .dispatchIOChannels = DispatchIOChannelMode::one,
        .disableCache = true,
        .seed = seed,
        .verify = false,
        .verifySampleInterval = 1};
    const BenchmarkResult result = StorageBenchmark::run(configuration);
    return {{"file", file.filename().string()},
            {"read_bytes", configuration.readSizeBytes},
            {"queue_depth", queueDepth},
            {"route", result.workload.cacheRoute},
            {"mb_per_s", result.io.throughputMbPerSecond}};
}

}  // namespace corvane::tools
