/*
 * Holds a payload file open for an object's lifetime and measures lengths on the descriptor, so
 * the answer concerns the opened file even if its path is replaced meanwhile.
 */
#include "deepseek-v41/artifact/UnitFiles.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::v41 {

UnitFile::UnitFile(const ModelFileAccess& access, const std::string& reference)
    : descriptor_(access.open(reference)), reference_(reference) {}

UnitFile::~UnitFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::uint64_t UnitFile::length() const { return descriptorLength(descriptor_, reference_); }

std::uint64_t descriptorLength(int descriptor, const std::string& reference) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) throw StorageCoreError::posix("fstat", reference, errno);
    // `st_size` is signed; without this check a length of -1 would be cast to
    // 18446744073709551615.
    if (facts.st_size < 0) throw artifactError(reference + " has a negative file length");
    return static_cast<std::uint64_t>(facts.st_size);
}

}  // namespace corvane::v41
