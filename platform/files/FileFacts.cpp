/*
 * Asks the kernel about a path afresh on each call and keeps nothing between calls. Kind and size
 * come from one stat, the access answers from faccessat, and callers can share one stateless
 * object.
 */
#include "platform/files/FileFacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

FileStatus SystemFileFacts::status(const std::string& path) const {
    FileStatus result;
    struct stat st {};
    // Any stat failure reads as not existing, so a path below a folder that may not be searched
    // also gives exists = false.
    if (::stat(path.c_str(), &st) != 0) return result;
    result.exists = true;
    result.isDirectory = S_ISDIR(st.st_mode);
    if (!result.isDirectory && st.st_size >= 0) result.sizeBytes = static_cast<std::uint64_t>(st.st_size);
    return result;
}

bool SystemFileFacts::isReadable(const std::string& path) const {
    // AT_EACCESS tests the effective ids, which a later open uses too; without it the real ids
    // would decide.
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

bool SystemFileFacts::isWritable(const std::string& path) const {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool SystemFileFacts::isSearchable(const std::string& path) const {
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

const FileFacts& systemFileFacts() {
    static const SystemFileFacts facts;
    return facts;
}

}  // namespace corvane
