/*
 * Times random reads of one file with a single benchmark run and returns the rate together with
 * the read size, queue depth and cache route it holds for. The probe's path and depth go to the
 * benchmark unchanged; its read size is first fitted to the file.
 */
#include "kimi-k3/chat/StorageAnchorProbe.hpp"

#include <algorithm>
#include <filesystem>

#include "storage/benchmark/StorageBenchmark.hpp"

namespace corvane {

StorageReadAnchor measureStorageReadAnchor(const ChatStorageProbe& probe, double seconds) {
    std::error_code error;
    const auto fileBytes = static_cast<std::int64_t>(std::filesystem::file_size(probe.path, error));
    std::int64_t readSize = probe.readSizeBytes;
    // A 4,096-byte read of a 1,000-byte file becomes 1,000. Without a usable file size the probe's
    // own read size stands, and the benchmark meets the path as it is.
    if (!error && fileBytes > 0) readSize = std::min(readSize, fileBytes);
    BenchmarkConfiguration configuration{probe.path,
                                         readSize,
                                         probe.queueDepth,
                                         seconds,
                                         std::min(0.5, seconds / 4),
                                         AccessPattern::random,
                                         IOMode::pread,
                                         DispatchIOChannelMode::one,
                                         true,
                                         0x5EED,
                                         false,
                                         64};
    const BenchmarkResult result = StorageBenchmark::run(configuration);
    StorageReadAnchor anchor;
    anchor.readSizeBytes = readSize;
    anchor.queueDepth = probe.queueDepth;
    // A run without measured time gives rate 0, not a division by zero.
    anchor.bytesPerSecond =
        result.io.wallSeconds > 0 ? static_cast<double>(result.io.bytesRead) / result.io.wallSeconds : 0.0;
    anchor.route = result.workload.cacheRoute;
    return anchor;
}

}  // namespace corvane
