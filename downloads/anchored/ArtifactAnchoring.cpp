/*
 * Admits planned paths by name, then does the file work through directory descriptors. A path
 * check describes the disk only at the moment it runs, so withAnchoredParent repeats the walk from
 * the root and lends its body an AnchoredParent, which carries the parent descriptor, the leaf
 * name and the root's mount. The leaf functions take that struct and look names up relative to the
 * descriptor, so a renamed or swapped folder higher up cannot redirect them. They compare device
 * and inode across steps to notice a file that was exchanged in between.
 */
#include "downloads/anchored/ArtifactAnchoring.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "downloads/anchored/Refusals.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "platform/volumes/MountPlace.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {

namespace {

// Used for the root and for each folder below it. O_NOFOLLOW covers only the last component of the
// name being opened, which is why the walk opens one folder at a time.
constexpr int rootOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK matters if the name comes to hold a FIFO after it was examined: the open returns
// instead of waiting for a writer.
constexpr int leafReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// O_TRUNC is left out on purpose of resuming: bytes already in a part file survive the open.
constexpr int partOpenFlags = O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Splits on "/" and drops empty pieces, so "a//b/" gives "a" and "b". The views point into the
// caller's string, which must outlive them.
std::vector<std::string_view> pathPieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The bound is inclusive so that a path ending in "/" takes one last turn with start equal to
    // the size, finds no further separator and leaves through the break.
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::size_t stop = end == std::string_view::npos ? path.size() : end;
        if (stop > start) pieces.push_back(path.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

// Repeats the open when a signal interrupts it; other failures return a negative descriptor with
// errno set for the caller. The mode counts only when the flags include O_CREAT.
int retryingOpenAt(int directory, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(directory, name.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Missing mount facts count as a different mount, so a leaf whose place cannot be determined is
// refused.
bool onRootMount(const AnchoredParent& parent, const std::optional<MountedObjectFacts>& facts) {
    if (!facts) return false;
    return facts->place.sameMount(MountPlace{parent.rootDevice, parent.rootMountId});
}

// Inode numbers repeat between file systems, so the device has to match as well.
bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

std::string standardisedPath(const std::string& path) { return normalisePathLexically(path); }

std::string physicalPath(const std::string& path) {
    const std::string lexical = standardisedPath(path);
    std::error_code error;
    // The weak form resolves the part of the path that exists and appends the rest, so a file not
    // yet downloaded is accepted. If "/link" points to "/vol" and "new" is absent, "/link/new/f"
    // becomes "/vol/new/f".
    const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(lexical), error);
    if (error) throw notWritable(lexical, errorText(error.value()));
    return standardisedPath(resolved.string());
}

bool isStrictlyInside(const std::string& candidate, const std::string& root) {
    const auto rootPieces = pathPieces(root);
    const auto candidatePieces = pathPieces(candidate);
    // Equal depth is refused too, so the root is not inside itself. Comparing pieces also
    // separates siblings: "/data/models-old/x" shares a text prefix with "/data/models" but
    // differs at the second piece.
    if (candidatePieces.size() <= rootPieces.size()) return false;
    for (std::size_t i = 0; i < rootPieces.size(); ++i) {
        if (rootPieces[i] != candidatePieces[i]) return false;
    }
    return true;
}

std::string containedLeafURL(const std::string& path, const std::string& lexicalRoot, const std::string& physicalRoot,
                             bool partFile) {
    const std::string lexical = standardisedPath(lexicalRoot);
    const std::string candidate = standardisedPath(lexical + "/" + path);
    // With root "/r/m", the path "../x" standardises to "/r/x", which has two pieces like the root
    // and is refused before the disk is consulted.
    if (!isStrictlyInside(candidate, lexical))
        refuseOption("downloadPlan.path", path, "a path contained by the artifact root");
    const std::string physical = standardisedPath(physicalRoot);
    const std::string physicalCandidate = standardisedPath(physical + "/" + path);
    const std::string resolved = physicalPath(physicalCandidate);
    if (!isStrictlyInside(resolved, physical)) {
        refuseOption("downloadPlan.path", path, "a path whose resolved target stays inside the artifact root");
    }
    // A link that stays inside the root is refused as well: if "/r/a" points to "/r/b", then "a/f"
    // resolves to "/r/b/f", which differs from "/r/a/f". The physical root must therefore arrive
    // already resolved, or a link in the root itself would cause the mismatch.
    if (resolved != physicalCandidate) {
        refuseOption("downloadPlan.path", path, "a path with no symbolic-link redirection below the artifact root");
    }
    struct stat facts {};
    if (::lstat(candidate.c_str(), &facts) == 0) {
        if (!S_ISREG(facts.st_mode)) {
            refuseOption("downloadPlan.path", path, "an absent path or an existing regular file");
        }
        // A second hard link would let writes to the part file change the same data under another
        // name.
        if (partFile && facts.st_nlink != 1) {
            refuseOption("downloadPlan.path", path, "an unlinked destination or a private single-link part file");
        }
    } else if (errno != ENOENT) {
        // Only plain absence is acceptable here. Any other lstat error leaves the leaf's type
        // unknown, so it is reported rather than taken as a free name.
        throw notWritable(candidate, errorText(errno));
    }
    return candidate;
}

void withAnchoredParent(const std::string& path, const std::string& root, const ArtifactRootIdentity& identity,
                        bool createParents, const std::function<void(const AnchoredParent&)>& body,
                        const AnchoredWalkHook& afterRootCheck) {
    if (!isCanonicalRepositoryPath(path)) {
        refuseOption("downloadPlan.path", path, "a canonical repository-relative path");
    }
    const auto pieces = pathPieces(path);
    if (pieces.empty()) refuseOption("downloadPlan.path", path, "a non-empty file path");
    const std::string fullPath = root.ends_with('/') ? root + path : root + "/" + path;

    OwnedDescriptor current(::open(root.c_str(), rootOpenFlags));
    if (!current.isOpen()) throw notWritable(root, errorText(errno));
    struct stat rootFacts {};
    if (::fstat(current.get(), &rootFacts) != 0) throw notWritable(root, errorText(errno));
    const auto rootPlace = descriptorMountedFacts(current.get());
    // The root path is just a name; device and inode tie it to the registered directory, so a
    // different folder now standing at that path is refused. The mount facts must exist because
    // later folders are compared with them.
    if (!S_ISDIR(rootFacts.st_mode) || static_cast<std::uint64_t>(rootFacts.st_dev) != identity.device ||
        static_cast<std::uint64_t>(rootFacts.st_ino) != identity.inode || !rootPlace) {
        refuseOption("downloadDestination.root", root, "the directory object registered for this job");
    }
    if (afterRootCheck) afterRootCheck();

    // Stops before the last piece: "a/b/c.bin" walks "a" and "b" and leaves "c.bin" as the leaf.
    // Writing i + 1 avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string name(pieces[i]);
        // EEXIST is accepted because the name may already be there as something else; the open
        // below, with O_DIRECTORY and O_NOFOLLOW, settles whether it is a real folder.
        if (createParents && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
            throw notWritable(fullPath, errorText(errno));
        }
        OwnedDescriptor next(retryingOpenAt(current.get(), name, rootOpenFlags));
        if (!next.isOpen()) {
            // Absence gets its own exception type so that callers such as cancellation can treat a
            // missing folder as nothing to do.
            if (errno == ENOENT && !createParents) throw AnchoredPathError();
            throw notWritable(fullPath, errorText(errno));
        }
        struct stat facts {};
        if (::fstat(next.get(), &facts) != 0) throw notWritable(fullPath, errorText(errno));
        const auto place = descriptorMountedFacts(next.get());
        if (!S_ISDIR(facts.st_mode) || !place || !place->place.sameMount(rootPlace->place)) {
            throw notWritable(fullPath, "the parent is not a directory on the registered volume");
        }
        // The next name is looked up in the folder just checked, not from the root path again.
        current = std::move(next);
    }
    // The body borrows the descriptor, which `current` still owns, so it must neither close it nor
    // keep it.
    body(AnchoredParent{current.get(), std::string(pieces.back()), rootPlace->place.device, rootPlace->place.mountId,
                        fullPath});
}

std::optional<OpenedArtifactLeaf> openArtifactLeaf(const AnchoredParent& parent, bool singleLinkRequired) {
    const std::string refusal = "the artifact leaf is not a permitted regular file";
    struct stat before {};
    if (::fstatat(parent.descriptor, parent.leafName.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw notWritable(parent.fullPath, errorText(errno));
    }
    if (!S_ISREG(before.st_mode) || (singleLinkRequired && before.st_nlink != 1) ||
        !onRootMount(parent, mountedFactsAt(parent.descriptor, parent.leafName))) {
        throw notWritable(parent.fullPath, refusal);
    }
    OwnedDescriptor fd(retryingOpenAt(parent.descriptor, parent.leafName, leafReadFlags));
    if (!fd.isOpen()) {
        // The file can vanish between the examination and the open; that is reported as absent,
        // just as if it had been missing at first.
        if (errno == ENOENT) return std::nullopt;
        throw notWritable(parent.fullPath, errorText(errno));
    }
    struct stat after {};
    // Repeats the checks on the open descriptor, since the name could have been pointed at another
    // object after fstatat. A negative size is refused before it is reported as an unsigned count.
    if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode) || !sameObject(before, after) || after.st_size < 0 ||
        (singleLinkRequired && after.st_nlink != 1)) {
        throw notWritable(parent.fullPath, refusal);
    }
    const auto identity = ArtifactFilesystemIdentity::ofStatus(after);
    // release() hands the descriptor to the caller; until this point the early exits leave it with
    // its owner object.
    return OpenedArtifactLeaf{fd.release(), ArtifactLeafIdentity{identity.device, identity.inode}, identity.sizeBytes,
                              identity};
}

OpenedArtifactLeaf openPartFile(const AnchoredParent& parent) {
    const std::string refusal = "the part path is not a private regular file";
    struct stat before {};
    // Records whether `before` holds real facts. For a newly created file it stays zeroed, and
    // comparing identities would refuse a valid file.
    bool existed = false;
    if (::fstatat(parent.descriptor, parent.leafName.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
        existed = true;
        if (!S_ISREG(before.st_mode) || before.st_nlink != 1) throw notWritable(parent.fullPath, refusal);
    } else if (errno != ENOENT) {
        throw notWritable(parent.fullPath, errorText(errno));
    }
    OwnedDescriptor fd(retryingOpenAt(parent.descriptor, parent.leafName, partOpenFlags, 0600));
    if (!fd.isOpen()) throw notWritable(parent.fullPath, errorText(errno));
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) throw notWritable(parent.fullPath, errorText(errno));
    // The mount is checked after opening, unlike in openArtifactLeaf, because an absent part file
    // has no place to examine beforehand.
    if (!S_ISREG(after.st_mode) || after.st_nlink != 1 || after.st_size < 0 ||
        (existed && !sameObject(before, after)) || !onRootMount(parent, descriptorMountedFacts(fd.get()))) {
        throw notWritable(parent.fullPath, refusal);
    }
    const auto identity = ArtifactFilesystemIdentity::ofStatus(after);
    return OpenedArtifactLeaf{fd.release(), ArtifactLeafIdentity{identity.device, identity.inode}, identity.sizeBytes,
                              identity};
}

void removeArtifactLeaf(const AnchoredParent& parent, bool singleLinkRequired,
                        const std::optional<ArtifactLeafIdentity>& expected) {
    struct stat facts {};
    if (::fstatat(parent.descriptor, parent.leafName.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw notWritable(parent.fullPath, errorText(errno));
    }
    if (!S_ISREG(facts.st_mode) || (singleLinkRequired && facts.st_nlink != 1)) {
        throw notWritable(parent.fullPath, "the mutation target is not a private regular file");
    }
    // A different file under the expected name is left alone and the call returns normally, so a
    // normal return does not prove that the name is now free.
    if (expected && (static_cast<std::uint64_t>(facts.st_dev) != expected->device ||
                     static_cast<std::uint64_t>(facts.st_ino) != expected->inode)) {
        return;
    }
    if (::unlinkat(parent.descriptor, parent.leafName.c_str(), 0) != 0 && errno != ENOENT) {
        throw notWritable(parent.fullPath, errorText(errno));
    }
}

// Here the parent's leaf name is the final name and the suffix is added below, whereas
// openPartFile and removeArtifactLeaf act on the leaf name exactly as given.
void promotePartFile(const AnchoredParent& parent, const ArtifactLeafIdentity& expected) {
    const std::string partLeaf = parent.leafName + std::string(partFileSuffix);
    const std::string partPath = parent.fullPath + std::string(partFileSuffix);
    struct stat part {};
    if (::fstatat(parent.descriptor, partLeaf.c_str(), &part, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(part.st_mode) ||
        part.st_nlink != 1 || static_cast<std::uint64_t>(part.st_dev) != expected.device ||
        static_cast<std::uint64_t>(part.st_ino) != expected.inode) {
        throw notWritable(partPath, "the verified part file was replaced before promotion");
    }
    struct stat finalFacts {};
    if (::fstatat(parent.descriptor, parent.leafName.c_str(), &finalFacts, AT_SYMLINK_NOFOLLOW) == 0) {
        // rename would replace a symbolic link or other special entry at the final name, so the
        // type is checked first. An existing regular file is allowed and gets replaced.
        if (!S_ISREG(finalFacts.st_mode)) throw notWritable(parent.fullPath, "the final path is not a regular file");
    } else if (errno != ENOENT) {
        throw notWritable(parent.fullPath, errorText(errno));
    }
    if (::renameat(parent.descriptor, partLeaf.c_str(), parent.descriptor, parent.leafName.c_str()) != 0) {
        throw notWritable(parent.fullPath, errorText(errno));
    }
    // A rename keeps device and inode, so the file now opened by its final name must show the
    // expected pair: a part file verified as inode 41 has to reappear as inode 41.
    OwnedDescriptor fd(retryingOpenAt(parent.descriptor, parent.leafName, leafReadFlags));
    if (!fd.isOpen()) throw notWritable(parent.fullPath, errorText(errno));
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) throw notWritable(parent.fullPath, errorText(errno));
    if (!S_ISREG(after.st_mode) || static_cast<std::uint64_t>(after.st_dev) != expected.device ||
        static_cast<std::uint64_t>(after.st_ino) != expected.inode) {
        throw notWritable(parent.fullPath, "the verified part file was replaced during promotion");
    }
}

}  // namespace corvane
