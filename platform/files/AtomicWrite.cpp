/*
 * Builds new content beside its target and swaps it in with one rename. writeFileAtomically
 * creates an AtomicReplacement, fills its descriptor and commits; commit runs flushAndRename, then
 * syncFolder on the parent. Until the rename succeeds, an exception leads to the destructor, which
 * deletes the temporary file; renamed_ turns that off afterwards.
 */
#include "platform/files/AtomicWrite.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"

namespace corvane {

// Works on the text alone: "out/a.txt" gives "out", and "/a.txt" gives "/" rather than an empty
// name.
std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncFolder(const std::string& folder) {
    const int fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError::fromErrno("open", folder, errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // Some filesystems cannot flush a folder; the rename itself has still happened.
    if (result != 0 && error != EINVAL && error != EROFS) throw FileError::fromErrno("fsync", folder, error);
}

// The temporary file shares the target's folder because rename cannot move between file systems.
// For "out/a.txt" nameStart is 4 and the pattern "out/.a.txt.tmp-XXXXXX"; mkostemp replaces the
// X's in place, hence the writable, NUL-terminated buffer.
AtomicReplacement::AtomicReplacement(std::string target, mode_t mode) : target_(std::move(target)) {
    const auto slash = target_.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string pattern = target_.substr(0, nameStart) + "." + target_.substr(nameStart) + ".tmp-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    descriptor_ = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (descriptor_ < 0) throw FileError::fromErrno("mkostemp", target_, errno);
    temporaryPath_.assign(buffer.data());
    // The destructor does not run for a constructor that throws, so this branch closes and unlinks
    // by hand.
    if (::fchmod(descriptor_, mode) != 0) {
        const int error = errno;
        ::close(descriptor_);
        ::unlink(temporaryPath_.c_str());
        throw FileError::fromErrno("fchmod", temporaryPath_, error);
    }
}

AtomicReplacement::~AtomicReplacement() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!renamed_) ::unlink(temporaryPath_.c_str());
}

void AtomicReplacement::flushAndRename() {
    // Flushed before the rename, or a crash could leave the target name on content that never
    // reached the disk.
    if (::fsync(descriptor_) != 0) throw FileError::fromErrno("fsync", temporaryPath_, errno);
    if (afterStep_) afterStep_(AtomicWriteStep::flushed);
    if (::rename(temporaryPath_.c_str(), target_.c_str()) != 0) throw FileError::fromErrno("rename", target_, errno);
    renamed_ = true;
    if (afterStep_) afterStep_(AtomicWriteStep::renamed);
}

void AtomicReplacement::commit() {
    const int descriptor = commitKeepingDescriptor();
    if (::close(descriptor) != 0 && errno != EINTR) throw FileError::fromErrno("close", target_, errno);
}

int AtomicReplacement::commitKeepingDescriptor() {
    flushAndRename();
    const int descriptor = descriptor_;
    // The local variable takes over ownership, so the destructor cannot close the descriptor a
    // second time. If the folder's flush then throws, the new content is already under the target
    // name.
    descriptor_ = -1;
    try {
        syncFolder(parentFolder(target_));
        if (afterStep_) afterStep_(AtomicWriteStep::folderFlushed);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    return descriptor;
}

void writeFileAtomically(const std::string& path, std::span<const std::byte> data, mode_t mode,
                         const AtomicWriteObserver& afterStep) {
    AtomicReplacement replacement(path, mode);
    if (afterStep) afterStep(AtomicWriteStep::temporaryCreated);
    const PositionalTransfer written = pwriteFull(replacement.descriptor(), data.data(), data.size(), 0);
    if (written.errorNumber != 0)
        throw FileError::fromErrno("pwrite", replacement.temporaryPath(), written.errorNumber);
    // A short write without an error number must still prevent the commit, so it is reported as
    // EIO.
    if (written.bytes != data.size()) throw FileError::fromErrno("pwrite", replacement.temporaryPath(), EIO);
    if (afterStep) {
        afterStep(AtomicWriteStep::written);
        replacement.observeSteps(afterStep);
    }
    replacement.commit();
}

void writeFileAtomically(const std::string& path, std::string_view text, mode_t mode,
                         const AtomicWriteObserver& afterStep) {
    writeFileAtomically(path, std::as_bytes(std::span<const char>(text.data(), text.size())), mode, afterStep);
}

}  // namespace corvane
