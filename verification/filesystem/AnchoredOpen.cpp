/*
 * Opens folders and files by descending from a directory descriptor one component at a time, so
 * that a symbolic link put in place of a folder on the way makes the open fail instead of leading
 * elsewhere. The throwing functions check the path text first, then walk on a duplicate of the
 * caller's descriptor, and report failures as evidence errors. The noexcept wrappers at the end
 * throw nothing and leave errno to the caller.
 */
#include "verification/filesystem/AnchoredOpen.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/AnchoredWalk.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"

namespace corvane {

namespace {

using E = ArtifactFilesystemEvidenceError;

// errno is read only after a negative result, since a successful call does not reset it. Errors
// other than EINTR go back to the caller at once.
template <typename Call>
int retrying(Call&& call) noexcept {
    int result = 0;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// A "/" would let one component cross several levels, ".." would climb out of the anchor, and a
// NUL would cut the name short at c_str().
bool isPlainComponent(const std::string& component) {
    return !component.empty() && component != "." && component != ".." && component.find('/') == std::string::npos &&
           component.find('\0') == std::string::npos;
}

// walk closes the descriptor it is given, so it gets a copy and the caller's own stays open.
// F_DUPFD_CLOEXEC keeps the copy from passing to executed programs.
OwnedDescriptor duplicate(int directory, const std::string& path) {
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw E(E::CannotOpen{path, errno});
    return OwnedDescriptor(copy);
}

// Opens each component in directory mode below `current`, closing each previous descriptor.
OwnedDescriptor walk(OwnedDescriptor current, const std::vector<std::string>& components, std::size_t count,
                     const std::string& path) {
    for (std::size_t i = 0; i < count; ++i) {
        const int next = openDirectoryAt(current.get(), components[i]);
        // Saved before the reset, because closing the old descriptor may change errno.
        const int error = errno;
        current.reset();
        if (next < 0) throw E(E::CannotOpen{path, error});
        current = OwnedDescriptor(next);
    }
    return current;
}

}  // namespace

std::string joinedComponents(const std::vector<std::string>& components) {
    std::string text;
    for (const auto& component : components) {
        if (!text.empty()) text += '/';
        text += component;
    }
    return text;
}

std::string standardisedFolderPath(const std::string& path) {
    std::string absolute = path;
    if (!absolute.starts_with('/')) {
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        // If the working folder cannot be read, the path stays relative and is normalised as it
        // is.
        if (!error) absolute = current.string() + "/" + absolute;
    }
    return normalisePathLexically(absolute);
}

OwnedDescriptor openDirectoryNoFollow(const std::string& path) {
    // open would stop at the NUL and reach a different, shorter path.
    if (path.find('\0') != std::string::npos) throw E(E::InvalidPath{path});
    const int fd = retrying([&] { return ::open(path.c_str(), directoryOpenFlags); });
    if (fd < 0) throw E(E::CannotOpen{path, errno});
    return OwnedDescriptor(fd);
}

OwnedDescriptor openRelativeDirectory(const std::vector<std::string>& components, int directory,
                                      const std::string& displayPath) {
    // All components are checked before the first open, so a bad one at the end fails without
    // touching the disk. An empty list passes and yields a duplicate of the starting directory.
    for (const auto& component : components) {
        if (!isPlainComponent(component)) throw E(E::InvalidPath{joinedComponents(components)});
    }
    return walk(duplicate(directory, displayPath), components, components.size(), displayPath);
}

OwnedDescriptor openAnchoredRegularFile(const std::string& path, int directory) {
    if (!isCanonicalRepositoryPath(path)) throw E(E::InvalidPath{path});
    const std::vector<std::string> components = relativePathPieces(path);
    // Walks all but the last component: for "a/b/c.bin" it opens a, then b, and c.bin is opened
    // below b with the file flags. The subtraction relies on the path having at least one piece.
    OwnedDescriptor parent = walk(duplicate(directory, path), components, components.size() - 1, path);
    const int fd = openAt(parent.get(), components.back(), anchoredFileOpenFlags);
    if (fd < 0) throw E(E::CannotOpen{path, errno});
    return OwnedDescriptor(fd);
}

int openAt(int directory, const std::string& name, int flags) noexcept {
    return retrying([&] { return ::openat(directory, name.c_str(), flags); });
}

int openDirectoryAt(int directory, const std::string& name) noexcept {
    return openAt(directory, name, directoryOpenFlags);
}

int statNoFollow(int directory, const std::string& name, struct stat& facts) noexcept {
    // For a symbolic link the facts describe the link itself, not its target.
    return ::fstatat(directory, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW);
}

int unlinkAt(int directory, const std::string& name, int flags) noexcept {
    return retrying([&] { return ::unlinkat(directory, name.c_str(), flags); });
}

int removeDirectoryAt(int directory, const std::string& name) noexcept {
    // AT_REMOVEDIR makes the call remove a directory, which must be empty; without it unlinkat
    // refuses directories.
    return unlinkAt(directory, name, AT_REMOVEDIR);
}

int makeDirectoryAt(int directory, const std::string& name) noexcept {
    // Only the owner gets access to the new directory.
    return ::mkdirat(directory, name.c_str(), 0700);
}

int renameAt(int directory, const std::string& from, const std::string& to, unsigned flags) noexcept {
    return ::renameat2(directory, from.c_str(), directory, to.c_str(), flags);
}

}  // namespace corvane
