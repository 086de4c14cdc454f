// Whole-file replacement by a temporary file renamed over the target.
#include "storage/containers/ReplacementFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::containers {

ReplacementFile::ReplacementFile(std::string target) : target_(std::move(target)) {
    const auto slash = target_.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string pattern = target_.substr(0, nameStart) + "." + target_.substr(nameStart) + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    descriptor_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor_ < 0) {
        throw StorageCoreError::posix("open", target_, errno);
    }
    temporaryPath_.assign(name.data());
    if (::fchmod(descriptor_, 0644) != 0) {
        const int error = errno;
        ::close(descriptor_);
        ::unlink(temporaryPath_.c_str());
        throw StorageCoreError::posix("open", target_, error);
    }
}

ReplacementFile::~ReplacementFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    if (!committed_) {
        ::unlink(temporaryPath_.c_str());
    }
}

void ReplacementFile::commit() {
    if (::fsync(descriptor_) != 0) {
        throw StorageCoreError::posix("fsync", target_, errno);
    }
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0 && errno != EINTR) {
        throw StorageCoreError::posix("close", target_, errno);
    }
    if (::rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
        throw StorageCoreError::posix("rename", target_, errno);
    }
    committed_ = true;
    try {
        syncFolder(parentFolder(target_));
    } catch (const FileError& error) {
        throw StorageCoreError::posix("fsync", parentFolder(target_), error.errorNumber().value_or(EIO));
    }
}

}  // namespace corvane::containers
