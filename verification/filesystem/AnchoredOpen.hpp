// Opening directories and files strictly below a directory descriptor, one path component at a
// time and never following a symbolic link, and thin descriptor-relative wrappers of the system
// calls that removal uses. Every descriptor returned belongs to the caller; descriptors passed in
// stay open.
#pragma once

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {

// Directory open mode: read-only, O_DIRECTORY, O_NOFOLLOW, O_CLOEXEC.
inline constexpr int directoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Final file open mode: read-only, O_NONBLOCK (a FIFO or device does not block the open; it is
// refused afterwards as not a regular file), O_NOFOLLOW, O_NOCTTY, O_CLOEXEC.
inline constexpr int anchoredFileOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// The standardised form of a folder path: made absolute against the working folder, "." and ".."
// removed lexically, no trailing "/".
std::string standardisedFolderPath(const std::string& path);

// The components joined by "/".
std::string joinedComponents(const std::vector<std::string>& components);

// The directory at `path`, which must not be a symbolic link. Throws invalidPath (a NUL byte in
// the path) or cannotOpen, naming `path`.
OwnedDescriptor openDirectoryNoFollow(const std::string& path);

// The directory the components lead to from `directory`. Each component must be non-empty,
// neither "." nor "..", without "/" (else invalidPath naming the joined list, before any open).
// Failures name `displayPath` (cannotOpen with the error number).
OwnedDescriptor openRelativeDirectory(const std::vector<std::string>& components, int directory,
                                      const std::string& displayPath);

// The object at the canonical repository-relative `path` below `directory`, without following
// links at any level. The kind is not checked here: callers read the identity next.
OwnedDescriptor openAnchoredRegularFile(const std::string& path, int directory);

// Raw system calls relative to a directory descriptor, retried while interrupted; each returns
// the call's result and leaves errno for the caller.
int openAt(int directory, const std::string& name, int flags) noexcept;
int openDirectoryAt(int directory, const std::string& name) noexcept;
int statNoFollow(int directory, const std::string& name, struct stat& facts) noexcept;
int unlinkAt(int directory, const std::string& name, int flags) noexcept;
int removeDirectoryAt(int directory, const std::string& name) noexcept;
int makeDirectoryAt(int directory, const std::string& name) noexcept;
// renameat2 within one directory; `flags` RENAME_EXCHANGE or RENAME_NOREPLACE.
int renameAt(int directory, const std::string& from, const std::string& to, unsigned flags) noexcept;

}  // namespace corvane
