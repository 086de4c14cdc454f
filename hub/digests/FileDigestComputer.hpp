// Digests of byte buffers, open descriptors and named files: SHA-256 and the git blob SHA-1
// (SHA-1 over "blob <length>\0" and the content). Files are streamed through one 4 MiB buffer
// per call with positional reads; cancellation is polled between reads. Stateless, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "hub/digests/FileDigest.hpp"

namespace corvane {

using CancellationTest = std::function<bool()>;

// In memory; cannot fail.
std::string sha256Hex(std::span<const std::byte> bytes);
std::string sha256Hex(std::string_view bytes);
std::string gitBlobSHA1Hex(std::span<const std::byte> bytes);
std::string gitBlobSHA1Hex(std::string_view bytes);

// Lower-case hex, two digits per byte, no separators.
std::string lowercaseHexText(std::span<const unsigned char> bytes);

struct FileDigestComputer {
    static constexpr std::size_t readChunkBytes = 4 * 1024 * 1024;

    // Failures: FileError with the errno of fstat or pread (EOVERFLOW when the offset would
    // overflow); CancellationError when `isCancelled` answers true before the first read or
    // after any read. The caller's descriptor stays open.
    // SHA-256 makes no file-type check and digests whatever the descriptor yields.
    static std::string sha256Hex(int descriptor, const CancellationTest& isCancelled);
    // Refuses anything but a regular file (FileError, EINVAL, operation "regular file") before
    // reading; the length in the header is the size fstat reports before the reads.
    static std::string gitBlobSHA1Hex(int descriptor, const CancellationTest& isCancelled);

    // Named files: opened read-only without following a symbolic link in the last component
    // (ELOOP), and without blocking; anything but a regular file is refused (FileError, EINVAL)
    // before a byte is read, so a FIFO or a device is never read. The descriptor is closed on
    // every exit.
    static std::string sha256Hex(const std::string& path, const CancellationTest& isCancelled);
    static std::string gitBlobSHA1Hex(const std::string& path, const CancellationTest& isCancelled);
    static FileDigest digestFile(const std::string& path, DigestAlgorithm algorithm,
                                 const CancellationTest& isCancelled);

    // stat (following links); a negative size reads as 0. Any failure is FileError noSuchFile
    // with the path.
    static std::uint64_t fileSize(const std::string& path);

    // Internal steps, named so their failures can be tested.
    static int openForReading(const std::string& path);
    static std::uint64_t regularFileSize(int descriptor, const std::string& path = {});
};

}  // namespace corvane
