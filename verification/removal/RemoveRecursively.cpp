// The removal of an artifact folder through its verification root: count, swap out atomically,
// check what left the path, empty and remove it below its descriptor, and put it back under its
// name whenever a failure stops the removal after the swap.
#include <algorithm>
#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/text/Uuid.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/removal/ArtifactRemoval.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {

namespace {

using E = ArtifactRemovalError;

// What one status call tells about an object: kind, volume (device and mount), inode and size.
struct ObjectFacts {
    mode_t mode = 0;
    std::uint64_t device = 0;
    // Empty when statx did not report a mount ID.
    std::optional<std::uint64_t> mountId;
    std::uint64_t inode = 0;
    std::int64_t size = 0;

    // Same device, same mount where both are known, same inode.
    bool sameObject(const ObjectFacts& other) const {
        return device == other.device && inode == other.inode && sameMount(other);
    }
    // An unknown mount on either side counts as the same one, and then the device alone decides.
    bool sameMount(const ObjectFacts& other) const { return !mountId || !other.mountId || *mountId == *other.mountId; }
};

// statx without following a link: `name` below `directory`, or the descriptor itself for "".
int inspect(int directory, const std::string& name, ObjectFacts& facts) {
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(directory, name.c_str(), flags, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MNT_ID, &sx) != 0) {
        return -1;
    }
    facts.mode = sx.stx_mode;
    facts.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    // statx can succeed without filling in the mount ID; only the returned mask tells whether the
    // field is valid.
    facts.mountId = (sx.stx_mask & STATX_MNT_ID) != 0 ? std::optional<std::uint64_t>(sx.stx_mnt_id) : std::nullopt;
    facts.inode = sx.stx_ino;
    facts.size = static_cast<std::int64_t>(sx.stx_size);
    return 0;
}

// The entry names of a directory, "." and ".." left out, in ascending byte order.
std::vector<std::string> listDirectory(int directory, const std::string& path) {
    // Opening "." gives a descriptor with its own read position, which closedir later closes,
    // while the caller's stays open. A dup would share the position, and the artifact folder is
    // listed twice through one descriptor, by count and by erase.
    const int fd = openAt(directory, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw E(E::CannotRead{path, errno});
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        throw E(E::CannotRead{path, error});
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0) throw E(E::CannotRead{path, error});
    std::sort(names.begin(), names.end());
    return names;
}

// Entries are the objects below the folder, without the folder itself. A 10-byte file, a link and
// a subdirectory holding a 5-byte file give 4 entries and 15 bytes.
struct Totals {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

// Walks the tree depth first, once to count and once to erase, with the same volume and identity
// checks. It holds only references, so the root facts, hooks and token must outlive it. The paths
// it builds serve errors and the hook; system calls get a descriptor and a single name.
class Walker {
public:
    Walker(const ObjectFacts& root, const ArtifactRemovalHooks& hooks, const CancellationToken& cancellation)
        : root_(root), hooks_(hooks), cancellation_(cancellation) {}

    // Deletes nothing. Since it visits the whole tree before the swap, a crossing, an unsupported
    // kind or too deep a tree is refused while the folder is still in place.
    Totals count(int directory, const std::string& path, int depth) const {
        enter(path, depth);
        Totals totals;
        for (const auto& name : listDirectory(directory, path)) {
            cancellation_.checkCancellation();
            const std::string entryPath = path + "/" + name;
            const ObjectFacts facts = onThisVolume(directory, name, entryPath);
            const auto entries = checkedAdd<std::uint64_t>(totals.entries, 1);
            if (!entries) throw E(E::AccountingOverflow{path});
            if (S_ISDIR(facts.mode)) {
                const OwnedDescriptor child = openChecked(directory, name, entryPath, facts);
                const Totals inner = count(child.get(), entryPath, depth + 1);
                // The subdirectory itself is already in entries, and inner adds what lies below
                // it: 2 entries before and 3 inside give 2 + 1 + 3 = 6.
                const auto sumEntries = checkedAdd(*entries, inner.entries);
                const auto sumBytes = checkedAdd(totals.bytes, inner.bytes);
                if (!sumEntries || !sumBytes) throw E(E::AccountingOverflow{path});
                totals = {*sumEntries, *sumBytes};
            } else if (S_ISREG(facts.mode)) {
                // inspect casts the unsigned size to a signed one, so a size beyond the signed
                // range arrives here as a negative number.
                if (facts.size < 0) throw E(E::CannotRead{entryPath, EOVERFLOW});
                const auto sumBytes = checkedAdd(totals.bytes, static_cast<std::uint64_t>(facts.size));
                if (!sumBytes) throw E(E::AccountingOverflow{path});
                totals = {*entries, *sumBytes};
            } else if (S_ISLNK(facts.mode)) {
                // A link counts as an entry without bytes, and its target is not looked at.
                totals.entries = *entries;
            } else {
                throw E(E::UnsupportedEntry{entryPath});
            }
        }
        return totals;
    }

    // Empties the directory and leaves removing it to the caller, since a directory can only be
    // removed once empty. A failure or cancellation stops the walk with earlier entries already
    // gone.
    void erase(int directory, const std::string& path, int depth) const {
        enter(path, depth);
        for (const auto& name : listDirectory(directory, path)) {
            cancellation_.checkCancellation();
            const std::string entryPath = path + "/" + name;
            const ObjectFacts facts = onThisVolume(directory, name, entryPath);
            if (S_ISDIR(facts.mode)) {
                {
                    const OwnedDescriptor child = openChecked(directory, name, entryPath, facts);
                    erase(child.get(), entryPath, depth + 1);
                }
                if (removeDirectoryAt(directory, name) != 0) throw E(E::CannotRemove{entryPath, errno});
            } else if (unlinkAt(directory, name, 0) != 0) {
                throw E(E::CannotRemove{entryPath, errno});
            }
        }
    }

private:
    // The artifact folder is at depth 0, so subdirectories at level 128 pass and one at 129
    // throws. This bounds the recursion and the descriptors held open at once.
    void enter(const std::string& path, int depth) const {
        cancellation_.checkCancellation();
        if (depth > maximumRemovalDepth) throw E(E::InvalidTarget{path});
    }

    // The entry's facts; another device or another mount (a bind mount included) is a crossing.
    ObjectFacts onThisVolume(int directory, const std::string& name, const std::string& entryPath) const {
        ObjectFacts facts;
        if (inspect(directory, name, facts) != 0) throw E(E::CannotRead{entryPath, errno});
        if (facts.device != root_.device || !facts.sameMount(root_)) throw E(E::CrossedFilesystem{entryPath});
        return facts;
    }

    // Opens a subdirectory and checks that the opened directory is the one inspected before.
    OwnedDescriptor openChecked(int directory, const std::string& name, const std::string& entryPath,
                                const ObjectFacts& seen) const {
        if (hooks_.beforeOpeningDirectory) hooks_.beforeOpeningDirectory(entryPath);
        OwnedDescriptor child(openDirectoryAt(directory, name));
        if (!child.isOpen()) throw E(E::CannotRead{entryPath, errno});
        // The name may have passed to another directory between inspection and opening. Comparing
        // what was opened with what was seen catches that, and the walk below then goes through
        // this descriptor instead of the name.
        ObjectFacts opened;
        if (inspect(child.get(), "", opened) != 0) throw E(E::CannotRead{entryPath, errno});
        if (!opened.sameObject(seen) || !S_ISDIR(opened.mode)) throw E(E::Changed{entryPath});
        return child;
    }

    const ObjectFacts& root_;
    const ArtifactRemovalHooks& hooks_;
    const CancellationToken& cancellation_;
};

// "/models/a" gives "/models", "/a" gives "/" and "a" gives ".".
std::string withoutLastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ArtifactRemovalReceipt ArtifactVerificationRoot::removeRecursively(const CancellationToken& cancellation) const {
    return removeRecursively(ArtifactRemovalHooks{}, cancellation);
}

// The order of steps is what makes a failure recoverable. Up to the creation of the hidden
// directory this method only reads, so a refusal or cancellation needs no undoing; after the swap,
// each failure path tries to give the folder its name back.
ArtifactRemovalReceipt ArtifactVerificationRoot::removeRecursively(const ArtifactRemovalHooks& hooks,
                                                                   const CancellationToken& cancellation) const {
    if (relativeComponents_.empty()) throw E(E::RefusesRegisteredLocation{registeredLocationURL_});
    const std::string& rootPath = rootURL_;
    const std::string name = relativeComponents_.back();
    cancellation.checkCancellation();
    revalidate();

    ObjectFacts root;
    if (inspect(artifactDescriptor_.get(), "", root) != 0) throw E(E::CannotRead{rootPath, errno});
    // Ties the held descriptor to the identity recorded for the root. The same facts supply the
    // device and mount that Walker compares every entry with.
    if (root.device != artifactIdentity_.device || root.inode != artifactIdentity_.inode) {
        throw E(E::Changed{rootPath});
    }
    const Walker walker(root, hooks, cancellation);
    const Totals totals = walker.count(artifactDescriptor_.get(), rootPath, 0);
    cancellation.checkCancellation();

    const std::vector<std::string> parentComponents(relativeComponents_.begin(), relativeComponents_.end() - 1);
    const OwnedDescriptor parent =
        openRelativeDirectory(parentComponents, registeredLocationDescriptor_.get(), withoutLastComponent(rootPath));
    // Counting a large tree takes time, so the root is checked again just before the first change.
    revalidate();
    if (hooks.beforeIsolation) hooks.beforeIsolation();
    cancellation.checkCancellation();

    // A random name avoids leftovers of earlier removals, and the prefix is what
    // interruptedRemovals looks for.
    const std::string hidden = std::string(removalFolderPrefix) + Uuid::random().text();
    // 255 bytes is the limit for one file name on Linux.
    if (hidden.size() > 255) throw E(E::InvalidTarget{rootPath});
    const auto rename = [&](const std::string& from, const std::string& to, unsigned flags) {
        return hooks.rename ? hooks.rename(parent.get(), from, to, flags) : renameAt(parent.get(), from, to, flags);
    };
    // Puts the folder back under its name while the empty directory stands there, then removes
    // the empty directory from the hidden name; false when the swap back failed.
    const auto swapBack = [&]() {
        // An exchange is symmetric, so repeating the call that swapped the folder out brings it
        // back. It needs an object at both names and so works only until the empty directory at
        // name is removed.
        if (rename(name, hidden, RENAME_EXCHANGE) != 0) return false;
        (void)removeDirectoryAt(parent.get(), hidden);
        return true;
    };
    const auto isTheFolder = [&](const ObjectFacts& facts) {
        return S_ISDIR(facts.mode) && facts.device == artifactIdentity_.device &&
               facts.inode == artifactIdentity_.inode;
    };

    // The exchange needs an existing partner, which this empty directory is. mkdir fails on a name
    // already taken, so nothing that exists is reused.
    if (makeDirectoryAt(parent.get(), hidden) != 0) throw E(E::CannotPrepare{rootPath, errno});
    // One step puts the folder under the hidden name and the empty directory under the old one, so
    // no moment passes in which the name is free. Where the filesystem lacks the exchange, the
    // removal ends here without trying a plain rename.
    if (rename(name, hidden, RENAME_EXCHANGE) != 0) {
        const int error = errno;
        (void)removeDirectoryAt(parent.get(), hidden);
        throw E(E::AtomicIsolationUnavailable{rootPath, error});
    }

    // Another object may have taken the name just before the swap, so what was really moved is
    // judged now, before anything inside it is deleted.
    ObjectFacts swapped;
    if (inspect(parent.get(), hidden, swapped) != 0) {
        const int error = errno;
        (void)swapBack();
        throw E(E::CannotRead{rootPath, error});
    }
    if (!isTheFolder(swapped)) {
        // The foreign object goes back first. If that fails it stays under the hidden name, and
        // the error is CannotPrepare instead of Changed.
        if (!swapBack()) throw E(E::CannotPrepare{rootPath, errno});
        throw E(E::Changed{rootPath});
    }
    // Takes away the empty directory that stood in for the folder. If something was put into it
    // meanwhile, the call fails and the swap is undone.
    if (removeDirectoryAt(parent.get(), name) != 0) {
        const int error = errno;
        (void)swapBack();
        throw E(E::CannotRemove{rootPath, error});
    }

    // The old name is free by now, so recovery is a rename instead of an exchange. The handler
    // also covers cancellation and passes the exception on unchanged; the folder it restores lacks
    // whatever was already erased.
    try {
        // The descriptor still refers to the folder under its hidden name, so the erasing does not
        // depend on where the folder now stands.
        walker.erase(artifactDescriptor_.get(), rootPath, 0);
        ObjectFacts emptied;
        if (inspect(parent.get(), hidden, emptied) != 0) throw E(E::CannotRead{rootPath, errno});
        // The last removal goes by name and not by descriptor, so the name is checked once more.
        if (!isTheFolder(emptied)) throw E(E::Changed{rootPath});
        if (removeDirectoryAt(parent.get(), hidden) != 0) throw E(E::CannotRemove{rootPath, errno});
    } catch (...) {
        // What is left goes back under its name, unless something else took the name meanwhile.
        (void)rename(hidden, name, RENAME_NOREPLACE);
        throw;
    }
    // The totals are those counted before the swap, not a tally kept while erasing.
    return ArtifactRemovalReceipt{rootPath, totals.entries, totals.bytes};
}

}  // namespace corvane
