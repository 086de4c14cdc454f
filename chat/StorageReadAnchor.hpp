// The anchor of a chat's read figures: the storage benchmark's uncached random-read rate over the
// model's expert files at the device's best depth, at the read size it was measured with; beside
// it the rate at the run's calibrated depth and the older figure over one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct StorageReadAnchor {
    std::int64_t readSizeBytes = 0;
    std::int64_t queueDepth = 0;  // the depth the rate was measured at (the best one)
    double bytesPerSecond = 0;
    // How the benchmark's reads reached the disk ("O_DIRECT", "POSIX_FADV_DONTNEED", "page_cache").
    std::string route;
    // The files read and their bytes.
    std::int64_t fileCount = 1;
    std::uint64_t spanBytes = 0;
    // The run's calibrated depth with the span's rate there, and the rate over the largest file alone
    // at that depth (absent where not measured).
    std::int64_t calibratedQueueDepth = 0;
    std::optional<double> calibratedBytesPerSecond{};
    std::optional<double> oneFileBytesPerSecond{};
    bool operator==(const StorageReadAnchor&) const = default;
};

}  // namespace corvane
