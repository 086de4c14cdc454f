/*
 * Reads a whole regular file below a folder into memory, refusing one larger than the caller's
 * limit. Checks run on the opened descriptor, so they concern the same object that is read, and
 * failures come out as FileError.
 */
#include "verification/filesystem/BoundedFileRead.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"

namespace corvane {

std::string readBoundedRegularFile(int directory, const std::string& path, std::uint64_t limit) {
    OwnedDescriptor file;
    try {
        file = openAnchoredRegularFile(path, directory);
    } catch (const ArtifactFilesystemEvidenceError& error) {
        const auto* cannotOpen = std::get_if<ArtifactFilesystemEvidenceError::CannotOpen>(&error.errorCase());
        // A failed open keeps its system error number; a path refused before the open has none and
        // becomes EINVAL.
        throw FileError::fromErrno("open", path, cannotOpen ? cannotOpen->errorNumber : EINVAL);
    }
    struct stat facts {};
    if (::fstat(file.get(), &facts) != 0) throw FileError::fromErrno("fstat", path, errno);
    // The open accepts other kinds too, such as a FIFO, so the kind is settled here before
    // reading.
    if (!S_ISREG(facts.st_mode) || facts.st_size < 0) throw FileError::fromErrno("regular file", path, EINVAL);
    const auto size = static_cast<std::uint64_t>(facts.st_size);
    if (size > limit) throw FileError::fromErrno("size", path, EFBIG);
    // The spare byte reveals growth after fstat: for a size of 10, reading 11 bytes means the file
    // is now longer.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    const PositionalTransfer read = preadFull(file.get(), bytes.data(), bytes.size(), 0);
    if (read.errorNumber != 0) throw FileError::fromErrno("pread", path, read.errorNumber);
    if (read.bytes > size) throw FileError::fromErrno("size", path, EFBIG);
    // A file that shrank meanwhile gives the shorter content, without padding.
    bytes.resize(read.bytes);
    return bytes;
}

std::string readBoundedRegularFile(const std::string& folderPath, const std::string& path, std::uint64_t limit) {
    // There is no O_NOFOLLOW here, so the folder path itself may be a symbolic link; links below
    // it are still refused.
    const int folder = openRetrying(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw FileError::fromErrno("open", folderPath, errno);
    const OwnedDescriptor owned(folder);
    return readBoundedRegularFile(folder, path, limit);
}

}  // namespace corvane
