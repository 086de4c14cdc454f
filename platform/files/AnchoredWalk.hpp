// Opening and walking below one folder without ever leaving it. Every step is taken relative to an
// open folder descriptor (openat with O_NOFOLLOW | O_DIRECTORY for folders, statx without following
// a link for everything else), never through a joined path, and every object reached is compared
// with the root's mount (device and mount id), so neither a symbolic link nor a bind mount inside
// the folder leads outside it. A walk reports every failure as an entry and goes on with the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volumes/MountPlace.hpp"

namespace corvane {

// An open folder below (or at) a walk's root, with the root's mount place. Move-only; closes its
// descriptor.
class AnchoredFolder {
public:
    // The folder at `path` as a root: a symbolic link in `path` itself is followed (the user chose
    // it), nothing below it is. Throws FileError naming `path`.
    static AnchoredFolder openRoot(const std::string& path);

    AnchoredFolder(AnchoredFolder&& other) noexcept;
    AnchoredFolder& operator=(AnchoredFolder&& other) noexcept;
    AnchoredFolder(const AnchoredFolder&) = delete;
    AnchoredFolder& operator=(const AnchoredFolder&) = delete;
    ~AnchoredFolder();

    int descriptor() const noexcept { return fd_; }
    const MountPlace& rootPlace() const noexcept { return rootPlace_; }
    // The folder's path relative to the root, "/"-joined; empty for the root.
    const std::string& relativePath() const noexcept { return relativePath_; }

    // The folder the components lead to, each opened without following a link and checked to be
    // on the root's mount. Components must be plain names (not empty, ".", ".." or with "/").
    // Throws FileError naming the relative path: EINVAL for a bad component, ELOOP (a symbolic
    // link) or ENOTDIR from the open, EXDEV for a folder on another mount, or the open's error.
    AnchoredFolder folderBelow(const std::vector<std::string>& components) const;
    // The same for a "/"-joined relative path; the empty path gives this folder again.
    AnchoredFolder folderAt(const std::string& relativePath) const;

    // The facts of `name` here without following a link; absent with errno set when it cannot be
    // examined (ENOENT when missing).
    std::optional<MountedObjectFacts> factsOf(const std::string& name) const noexcept;

    // Opens `name` here with `flags` | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY and checks the object is
    // on the root's mount; the descriptor belongs to the caller. Returns -1 with errno set on
    // failure (ELOOP for a link, EXDEV for another mount).
    int openFile(const std::string& name, int flags) const noexcept;

private:
    AnchoredFolder(int fd, MountPlace rootPlace, std::string relativePath) noexcept;
    int fd_ = -1;
    MountPlace rootPlace_;
    std::string relativePath_;
};

// A folder the application keeps its own files in and prunes, at `path`: the parent is opened as
// a root (a link there is the user's choice and is followed), the last component never through a
// symbolic link and only on the parent's mount, so pruning can never reach another folder. Throws
// FileError naming the path: ELOOP for a link, EXDEV for another mount, ENOTDIR, ENOENT, ...
AnchoredFolder openOwnedFolder(const std::string& path);

// The "/"-separated pieces of a relative path, empty ones included; none for the empty path.
std::vector<std::string> relativePathPieces(const std::string& relativePath);

struct AnchoredWalkEntry {
    enum class Kind {
        regularFile,
        folder,
        symbolicLink,
        other,       // FIFO, socket, device
        otherMount,  // an object on another mount than the root (a mount point or bind mount)
        unreadable,  // could not be examined, opened or listed; `errorNumber` says why
    };
    std::string relativePath;  // "/"-joined below the walked folder; empty when that folder failed
    std::string name;          // the last component
    std::int64_t depth = 0;    // 1 for the root's own entries
    Kind kind = Kind::unreadable;
    std::uint64_t sizeBytes = 0;  // regular files only
    int errorNumber = 0;          // unreadable only
    // For a folder: the folder, open, during the visit only.
    const AnchoredFolder* folder = nullptr;
};

// "regular file", "folder", "symbolic link", "other", "other mount", "unreadable".
std::string_view anchoredEntryKindName(AnchoredWalkEntry::Kind kind);

// The reason an entry was not walked, in words: the system's text for unreadable entries,
// "it is on another mount than the walk's root" for otherMount; empty otherwise.
std::string anchoredEntryProblem(const AnchoredWalkEntry& entry);

enum class AnchoredWalkStep { descend, skip };

struct AnchoredWalkOptions {
    // Entries deeper than this are not visited: folders at this depth are not listed.
    std::int64_t maximumDepth = std::numeric_limits<std::int64_t>::max();
    // Runs after a folder's names are read and before any of them is examined (a test seam).
    std::function<void(const AnchoredFolder&)> afterListing;
};

// Visits every entry below `root` (any open folder) in pre-order, names in byte order within a folder. A folder is
// listed only when the visitor answers descend for it. Failures (a folder that cannot be listed,
// an entry that vanished, a folder that became a link) are visited as unreadable entries and the
// walk goes on; the visitor may throw to stop it.
void walkAnchored(const AnchoredFolder& root, const std::function<AnchoredWalkStep(const AnchoredWalkEntry&)>& visit,
                  const AnchoredWalkOptions& options = {});

}  // namespace corvane
