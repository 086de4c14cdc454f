/*
 * Reaches folders and files by single names relative to an open descriptor, and refuses a step
 * onto another mount than the root's. openRoot records that mount, folderBelow passes it unchanged
 * to the folder it returns, and openFile and the walk compare against it. walkAnchored hands over
 * to walkFolder, which lists a folder completely, closes the stream, then examines, visits and
 * possibly enters one name after another. factsOf and openFile report failure through errno, the
 * methods that open folders through FileError; the walk turns both into visited entries.
 */
#include "platform/files/AnchoredWalk.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileError.hpp"

namespace corvane {
namespace {

constexpr int folderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Repeats an open that a signal interrupted, so EINTR does not reach the callers. Other failures
// return -1 with errno as openat left it.
int openRetrying(int directory, const char* name, int flags) noexcept {
    int fd = -1;
    do {
        fd = ::openat(directory, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A slash or a dot name would let one openat step cross several folders or climb to the parent,
// and an embedded NUL would cut the name short at c_str(), so that another entry than the checked
// one is opened.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Builds text for entries and error messages; no open here uses the result. An empty folder adds
// no slash: "" and "a" give "a", then "a" and "b" give "a/b".
std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// The names in the folder, without "." and "..", in byte order; the error number of a failed
// listing otherwise.
struct Listing {
    std::vector<std::string> names;
    int errorNumber = 0;
};

// Opening "." again gives the stream its own read position, where a duplicated descriptor would
// share the folder's. Names read before a readdir failure are kept and returned along with the
// error number.
Listing listNames(const AnchoredFolder& folder) {
    Listing listing;
    // A descriptor of its own for the stream: closedir closes it, the folder's stays open.
    const int fd = openRetrying(folder.descriptor(), ".", folderOpenFlags);
    if (fd < 0) {
        listing.errorNumber = errno;
        return listing;
    }
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        // Saved before close, which may overwrite errno. A failed fdopendir has not taken the
        // descriptor over, so it is closed here.
        listing.errorNumber = errno;
        ::close(fd);
        return listing;
    }
    while (true) {
        // readdir returns null both at the end and on failure but leaves errno alone at the end,
        // so a zero set before each call tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            listing.errorNumber = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        listing.names.emplace_back(name);
    }
    ::closedir(stream);
    std::sort(listing.names.begin(), listing.names.end());
    return listing;
}

// depth is that of the entries in the folder, one more than the folder's own. Each level keeps its
// child open while it recurses, so open descriptors grow with the depth of the tree.
void walkFolder(const AnchoredFolder& folder, const std::string& relativePath, std::int64_t depth,
                const std::function<AnchoredWalkStep(const AnchoredWalkEntry&)>& visit,
                const AnchoredWalkOptions& options) {
    using Kind = AnchoredWalkEntry::Kind;
    const Listing listing = listNames(folder);
    if (options.afterListing) options.afterListing(folder);
    for (const std::string& name : listing.names) {
        AnchoredWalkEntry entry;
        entry.relativePath = joined(relativePath, name);
        entry.name = name;
        entry.depth = depth;
        const auto facts = folder.factsOf(name);
        if (!facts) {
            entry.errorNumber = errno;
            (void)visit(entry);
            continue;
        }
        if (S_ISLNK(facts->mode)) {
            entry.kind = Kind::symbolicLink;
            (void)visit(entry);
            continue;
        }
        // Tested before the type, so a single file mounted over a name is reported as otherMount
        // and not as a regular file.
        if (!facts->place.sameMount(folder.rootPlace())) {
            entry.kind = Kind::otherMount;
            (void)visit(entry);
            continue;
        }
        if (S_ISREG(facts->mode)) {
            entry.kind = Kind::regularFile;
            entry.sizeBytes = facts->sizeBytes;
            (void)visit(entry);
            continue;
        }
        if (!S_ISDIR(facts->mode)) {
            entry.kind = Kind::other;
            (void)visit(entry);
            continue;
        }
        std::optional<AnchoredFolder> child;
        try {
            // The name may have changed since factsOf examined it, so this open checks for a link
            // and the mount again. A folder swapped for a link fails with ELOOP and is visited as
            // unreadable; one mounted over in between fails with EXDEV and becomes otherMount.
            child.emplace(folder.folderBelow(std::vector<std::string>{name}));
        } catch (const FileError& error) {
            const int number = error.errorNumber().value_or(EIO);
            entry.kind = number == EXDEV ? Kind::otherMount : Kind::unreadable;
            if (entry.kind == Kind::unreadable) entry.errorNumber = number;
            (void)visit(entry);
            continue;
        }
        entry.kind = Kind::folder;
        entry.folder = &*child;
        // The visit comes first in the condition, so it happens at the depth limit too. With a
        // maximumDepth of 2, a folder at depth 2 is visited but its entries, at depth 3, are not.
        if (visit(entry) == AnchoredWalkStep::descend && depth < options.maximumDepth)
            walkFolder(*child, entry.relativePath, depth + 1, visit, options);
    }
    // Comes after the names that could be read. The entry stands for the folder itself: a failure
    // while listing "a/b", whose entries have depth 3, is visited as name "b" at depth 2, and one
    // for the walk's root has an empty path and depth 0.
    if (listing.errorNumber != 0) {
        AnchoredWalkEntry failed;
        failed.relativePath = relativePath;
        const auto slash = failed.relativePath.rfind('/');
        failed.name = slash == std::string::npos ? failed.relativePath : failed.relativePath.substr(slash + 1);
        failed.depth = depth - 1;
        failed.errorNumber = listing.errorNumber;
        (void)visit(failed);
    }
}

}  // namespace

AnchoredFolder::AnchoredFolder(int fd, MountPlace rootPlace, std::string relativePath) noexcept
    : fd_(fd), rootPlace_(rootPlace), relativePath_(std::move(relativePath)) {}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
AnchoredFolder::AnchoredFolder(AnchoredFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), rootPlace_(other.rootPlace_), relativePath_(std::move(other.relativePath_)) {}

AnchoredFolder& AnchoredFolder::operator=(AnchoredFolder&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        rootPlace_ = other.rootPlace_;
        relativePath_ = std::move(other.relativePath_);
    }
    return *this;
}

AnchoredFolder::~AnchoredFolder() {
    if (fd_ >= 0) ::close(fd_);
}

AnchoredFolder AnchoredFolder::openRoot(const std::string& path) {
    // c_str() would end at the NUL and a different, shorter path would be opened.
    if (path.find('\0') != std::string::npos) throw FileError::fromErrno("open", path, EINVAL);
    const int fd = openRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError::fromErrno("open", path, errno);
    // Asked of the descriptor and not of the path, so the mount recorded belongs to the folder
    // that was really opened.
    const auto facts = descriptorMountedFacts(fd);
    if (!facts) {
        const int error = errno;
        ::close(fd);
        throw FileError::fromErrno("statx", path, error);
    }
    return AnchoredFolder(fd, facts->place, {});
}

// Checks all names before opening one: for "a" and ".." it throws EINVAL naming "a/.." without
// touching "a". It then goes down one component at a time, with current as the folder to open from
// and owned as the descriptor this call has to close.
AnchoredFolder AnchoredFolder::folderBelow(const std::vector<std::string>& components) const {
    std::string path = relativePath_;
    for (const auto& component : components) {
        path = joined(path, component);
        if (!isPlainName(component)) throw FileError::fromErrno("openat", path, EINVAL);
    }
    path = relativePath_;
    int current = fd_;
    int owned = -1;
    for (const auto& component : components) {
        path = joined(path, component);
        const int next = openRetrying(current, component.c_str(), folderOpenFlags);
        // Kept now because the fstatat and close below may overwrite errno.
        int error = errno;
        // O_DIRECTORY answers ENOTDIR for a link; name it as the link it is.
        if (next < 0 && error == ENOTDIR) {
            struct stat facts {};
            if (::fstatat(current, component.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(facts.st_mode))
                error = ELOOP;
        }
        // Must follow the fstatat above, which still uses this descriptor as current from the
        // second component on. fd_ is never put into owned, so this folder stays open.
        if (owned >= 0) ::close(owned);
        if (next < 0) throw FileError::fromErrno("openat", path, error);
        owned = next;
        current = next;
        const auto facts = descriptorMountedFacts(next);
        if (!facts) {
            const int statError = errno;
            ::close(next);
            throw FileError::fromErrno("statx", path, statError);
        }
        if (!facts->place.sameMount(rootPlace_)) {
            ::close(next);
            throw FileError::fromErrno("openat", path, EXDEV);
        }
    }
    // Reached with no components. The result needs a descriptor of its own, since both objects
    // close theirs.
    if (owned < 0) {
        owned = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (owned < 0) throw FileError::fromErrno("fcntl", path, errno);
    }
    return AnchoredFolder(owned, rootPlace_, path);
}

AnchoredFolder AnchoredFolder::folderAt(const std::string& relativePath) const {
    return folderBelow(relativePathPieces(relativePath));
}

// "/var/logs/" gives parent "/var" and leaf "logs"; "logs" gives parent "."; "/" leaves an empty
// leaf and throws EINVAL. Errors are thrown again with the whole path, because the inner ones name
// just the parent or the leaf.
AnchoredFolder openOwnedFolder(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (!isPlainName(leaf)) throw FileError::fromErrno("open", path, EINVAL);
    try {
        return AnchoredFolder::openRoot(parent).folderBelow({leaf});
    } catch (const FileError& error) {
        throw FileError::fromErrno("open", path, error.errorNumber().value_or(EIO));
    }
}

// Empty pieces are kept so that folderAt refuses them: "a//b" gives "a", "" and "b", and
// folderBelow then throws EINVAL for the empty one.
std::vector<std::string> relativePathPieces(const std::string& relativePath) {
    std::vector<std::string> pieces;
    if (relativePath.empty()) return pieces;
    std::size_t start = 0;
    while (true) {
        const auto slash = relativePath.find('/', start);
        pieces.push_back(relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

std::optional<MountedObjectFacts> AnchoredFolder::factsOf(const std::string& name) const noexcept {
    if (!isPlainName(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    return mountedFactsAt(fd_, name);
}

int AnchoredFolder::openFile(const std::string& name, int flags) const noexcept {
    if (!isPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openRetrying(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    const auto facts = descriptorMountedFacts(fd);
    if (!facts || !facts->place.sameMount(rootPlace_)) {
        // Chosen before close can change errno, then restored after it for the caller.
        const int error = facts ? EXDEV : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string_view anchoredEntryKindName(AnchoredWalkEntry::Kind kind) {
    using Kind = AnchoredWalkEntry::Kind;
    switch (kind) {
        case Kind::regularFile:
            return "regular file";
        case Kind::folder:
            return "folder";
        case Kind::symbolicLink:
            return "symbolic link";
        case Kind::other:
            return "other";
        case Kind::otherMount:
            return "other mount";
        case Kind::unreadable:
            return "unreadable";
    }
    return "unreadable";
}

std::string anchoredEntryProblem(const AnchoredWalkEntry& entry) {
    if (entry.kind == AnchoredWalkEntry::Kind::otherMount) return "it is on another mount than the walk's root";
    if (entry.kind == AnchoredWalkEntry::Kind::unreadable) return systemErrorText(entry.errorNumber);
    return {};
}

void walkAnchored(const AnchoredFolder& root, const std::function<AnchoredWalkStep(const AnchoredWalkEntry&)>& visit,
                  const AnchoredWalkOptions& options) {
    // The root's own entries have depth 1, so a smaller limit leaves nothing to visit and the root
    // is not even listed.
    if (options.maximumDepth < 1) return;
    walkFolder(root, {}, 1, visit, options);
}

}  // namespace corvane
