// File access shared by the container readers.
#include "storage/containers/ContainerFiles.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::containers {

// Opens a path read-only, fills a buffer from the start of a file and asks for a file's size, with
// open and fstat failures thrown and a failed read reported only as a count.
ReadOnlyFile::ReadOnlyFile(const std::string& path) {
    do {
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) {
        throw StorageCoreError::posix("open", path, errno);
    }
}

ReadOnlyFile::~ReadOnlyFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

std::uint64_t readHeader(int descriptor, std::span<std::uint8_t> header) {
    // A caller tells a short or failed read by comparing the count with the span's size.
    const PositionalTransfer read = preadFull(descriptor, header.data(), header.size(), 0);
    return read.errorNumber != 0 ? 0 : read.bytes;
}

std::uint64_t fileSize(int descriptor, const std::string& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throw StorageCoreError::posix("fstat", path, errno);
    }
    // Cast directly, a negative size would turn into a huge unsigned one.
    return status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
}

}  // namespace corvane::containers
