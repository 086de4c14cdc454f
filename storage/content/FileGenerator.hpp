// Writes a seed's deterministic content to a file in page-aligned chunks, keeping it out of the
// page cache where the filesystem allows, and flushes it to stable storage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/files/UncachedFile.hpp"

namespace corvane {

namespace FileGenerator {
inline constexpr std::int64_t defaultChunkBytes = 4 * 1024 * 1024;
inline constexpr std::int64_t maximumChunkBytes = 1024 * 1024 * 1024;
}  // namespace FileGenerator

struct FileGenerationRequest {
    std::string path;
    std::uint64_t sizeBytes = 0;
    std::uint64_t seed = 0;
    std::int64_t chunkBytes = FileGenerator::defaultChunkBytes;

    // Throws StorageCoreError (invalidArgument), checked in this order: "--path is required",
    // "--size must be greater than zero", "--chunk must be greater than zero",
    // "--chunk of <size> exceeds the 1.0 GiB limit".
    void validate() const;
    bool operator==(const FileGenerationRequest&) const = default;
};

struct FileGenerationResult {
    std::string path;
    std::uint64_t sizeBytes = 0;  // bytes written
    std::uint64_t seed = 0;
    std::int64_t chunkBytes = 0;  // the chunk size used: the smaller of size and requested chunk
    double elapsedSeconds = 0;    // filling, writing and flushing
    // Which route kept each chunk out of the page cache (direct I/O or dropped pages).
    UncachedRouteCounts writeRoutes;

    // sizeBytes / elapsedSeconds, or 0 when no time was measured.
    double bytesPerSecond() const { return elapsedSeconds > 0 ? static_cast<double>(sizeBytes) / elapsedSeconds : 0; }
    bool operator==(const FileGenerationResult&) const = default;
};

namespace FileGenerator {

// Receives (bytes written so far, total bytes) after each chunk.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

// Creates or truncates the file (mode 0644) and writes the content. Throws StorageCoreError:
// posix for open, pwrite, fsync and close failures, shortTransfer for a write that makes no
// progress. A partly written file is left in place.
FileGenerationResult generate(const FileGenerationRequest& request, const Progress& progress = {});

}  // namespace FileGenerator

}  // namespace corvane
