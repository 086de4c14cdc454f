// The anchor of a chat's read figures: the storage benchmark's uncached random-read rate on the
// artifact's volume, at the read size and queue depth it was measured with.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The storage benchmark's uncached random-read rate on the artifact's volume.
struct StorageReadAnchor {
    std::int64_t readSizeBytes = 0;
    std::int64_t queueDepth = 0;
    double bytesPerSecond = 0;
    // How the benchmark's reads reached the disk ("O_DIRECT", "POSIX_FADV_DONTNEED", "page_cache").
    std::string route;
    bool operator==(const StorageReadAnchor&) const = default;
};

}  // namespace corvane
