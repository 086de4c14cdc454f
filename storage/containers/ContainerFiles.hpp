// File access shared by the container readers: opening read-only, the header read, the
// descriptor's size. System-call failures are StorageCoreError values naming the operation.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::containers {

// A read-only, close-on-exec descriptor that is closed when the object goes away.
class ReadOnlyFile {
public:
    // Throws StorageCoreError (posix, "open") when the path cannot be opened.
    explicit ReadOnlyFile(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

// Fills `header` from offset 0. Interrupted and partial reads are continued, so the count
// falls short only at the end of the file; a failed read counts as 0 bytes.
std::uint64_t readHeader(int descriptor, std::span<std::uint8_t> header);

// The descriptor's file size (a negative size counts as 0). Throws StorageCoreError
// (posix, "fstat").
std::uint64_t fileSize(int descriptor, const std::string& path);

}  // namespace corvane::containers
