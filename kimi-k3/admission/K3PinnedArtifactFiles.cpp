/*
 * Records the identity of each mirrored regular file under a folder, then lets a file be opened
 * only while that identity still holds. `pin` fills the map and keeps the folder's descriptor;
 * `open` and `recheck` look paths up in that map and work relative to that descriptor. The helpers
 * raise a private refusal holding only the reason, and the public methods turn it into a RunError
 * that names the file. `fileAccess` hands both checks to the loaders. After `pin` returns, the
 * object is reached only as const, so the recorded identities stay fixed.
 */
#include "kimi-k3/admission/K3PinnedArtifactFiles.hpp"

#include "kimi-k3/admission/K3RootedArtifactMirror.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/files/FileError.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "runs/contract/RunError.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;
using E = ArtifactFilesystemEvidenceError;

// Ends the refusals of `open` and `recheck` that compare against the pinned state; those of `pin`
// go without it, since nothing has been recorded to compare with yet.
constexpr const char* onlyAsTheyStood = "; the chat reads only the artifact's files as they stood when it began";

[[noreturn]] void refusePinnedFile(const std::string& what) { throw RunError(RunError::ArtifactNotReady{what}); }

// Why an object of the folder cannot be read, in words that follow its name.
struct PinnedFileRefusal {
    // Starts with a verb, because the catching method puts the full path and a space in front.
    // This type must not leave the file: each caller catches it and rethrows through
    // `refusePinnedFile`.
    std::string words;
};

// What an object that is not a regular file is, in the words every family's refusal uses.
std::string pinnedKindWords(mode_t mode) {
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISDIR(mode)) return "is a folder, not a regular file";
    return "is a device or socket, not a regular file";
}

// What differs between the identity recorded and the one found.
std::string pinnedDifferenceWords(const ArtifactFilesystemIdentity& then, const ArtifactFilesystemIdentity& now) {
    // The order matters: another file usually differs in size and times too, so device and inode
    // are tested first to report the replacement rather than its side effects.
    if (then.device != now.device || then.inode != now.inode) return "another file stands at its path";
    if (then.sizeBytes != now.sizeBytes) {
        // With 4096 bytes recorded and 4000 found this reads "its size was 4096 bytes and is
        // 4000".
        return "its size was " + std::to_string(then.sizeBytes) + " bytes and is " + std::to_string(now.sizeBytes);
    }
    // Reached when device, inode and size all agree, so what differs is among the remaining
    // fields, such as the times. Callers ask only after the identities compared unequal.
    return "it was written or its status changed";
}

// The object at `relative` below `directory`, opened without following a link and without
// blocking. Throws PinnedFileRefusal.
OwnedDescriptor openPinnedBelow(const std::string& relative, int directory) {
    try {
        return openAnchoredRegularFile(relative, directory);
    } catch (const E& error) {
        // Only a failed open carries an errno to sort by; the other error cases fall through to
        // the last throw with their own text.
        const auto* open = std::get_if<E::CannotOpen>(&error.errorCase());
        if (open && open->errorNumber == ENOENT) throw PinnedFileRefusal{"is missing from the artifact"};
        if (open && (open->errorNumber == ELOOP || open->errorNumber == ENOTDIR)) {
            throw PinnedFileRefusal{"is a symbolic link (or lies below one), which an artifact may not hold"};
        }
        if (open) throw PinnedFileRefusal{"cannot be opened (" + systemErrorText(open->errorNumber) + ")"};
        throw PinnedFileRefusal{std::string("cannot be opened (") + error.what() + ")"};
    }
}

// The identity of the open object, a regular file with one link. Throws PinnedFileRefusal.
ArtifactFilesystemIdentity pinnedRegularIdentity(int descriptor, const std::string& relative) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) {
        throw PinnedFileRefusal{"cannot be examined (" + systemErrorText(errno) + ")"};
    }
    // The kind is tested before the identity is taken, so that a FIFO or folder is refused by its
    // kind and not with a general "cannot be pinned".
    if (!S_ISREG(facts.st_mode)) throw PinnedFileRefusal{pinnedKindWords(facts.st_mode)};
    try {
        return filesystemIdentity(descriptor, relative, false);
    } catch (const E& error) {
        throw PinnedFileRefusal{std::string("cannot be pinned: ") + error.what()};
    }
}

}  // namespace

std::shared_ptr<const K3PinnedArtifactFiles> K3PinnedArtifactFiles::pin(const std::string& root) {
    // The constructor is private, so `make_shared` cannot be used. Ownership by a shared_ptr from
    // the start is what lets `fileAccess` call `shared_from_this`.
    std::shared_ptr<K3PinnedArtifactFiles> pinned(new K3PinnedArtifactFiles());
    pinned->root_ = standardisedFolderPath(root);
    try {
        pinned->rootDescriptor_ = openDirectoryNoFollow(pinned->root_);
    } catch (const E& error) {
        refusePinnedFile("the artifact folder " + pinned->root_ + " cannot be opened as a folder (" + error.what() +
                         "); it may not be a symbolic link");
    }
    std::error_code error;
    // Listed by path, opened below the folder's descriptor: an entry swapped meanwhile is refused.
    for (fs::recursive_directory_iterator it(pinned->root_, error), end; !error && it != end; it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        // Leaves `error` set, so the check after the loop refuses the folder. A listing that stops
        // early must not pass as a complete set of pinned files.
        if (error) break;
        // Links and special files are passed over without a refusal here; having no entry in the
        // map, they are refused when a run asks for them.
        if (!fs::is_regular_file(status)) continue;
        const std::string relative = fs::relative(it->path(), pinned->root_).generic_string();
        // Only what a run reads: tokenizers, read-mes or a chat's own records beside them may change.
        if (!K3RootedArtifactMirror::isMirrored(relative)) continue;
        const std::string shown = pinned->root_ + "/" + relative;
        if (!isCanonicalRepositoryPath(relative)) refusePinnedFile(shown + " has a name an artifact may not hold");
        try {
            const OwnedDescriptor fd = openPinnedBelow(relative, pinned->rootDescriptor_.get());
            pinned->files_.emplace(relative, pinnedRegularIdentity(fd.get(), relative));
        } catch (const PinnedFileRefusal& refusal) {
            refusePinnedFile(shown + " " + refusal.words);
        }
    }
    if (error) refusePinnedFile("the artifact folder " + pinned->root_ + " cannot be listed (" + error.message() + ")");
    return pinned;
}

std::string K3PinnedArtifactFiles::relativePathOf(const std::string& path) const {
    // A relative path is used as it stands, so it must be spelled exactly like the recorded key.
    if (!path.starts_with('/')) return path;
    // The trailing slash keeps siblings out: with root "/m/k3", "/m/k3-old/a" is refused, while
    // "/m/k3/global/a" loses its first 6 characters and becomes "global/a".
    const std::string prefix = root_ + "/";
    const std::string standard = standardisedFolderPath(path);
    if (!standard.starts_with(prefix)) refusePinnedFile(path + " lies outside the artifact folder " + root_);
    return standard.substr(prefix.size());
}

int K3PinnedArtifactFiles::open(const std::string& path) const {
    const std::string relative = relativePathOf(path);
    const std::string shown = root_ + "/" + relative;
    const auto pinned = files_.find(relative);
    OwnedDescriptor fd;
    try {
        if (pinned == files_.end()) {
            // Whatever stands there now, it was not a regular file of the folder when the chat began.
            std::string what = "was not among the artifact's regular files when the chat began";
            // This second look only improves the message, for example "is a FIFO, not a regular
            // file, and it was not among…". The file is refused even if a regular one is found
            // there now, and a path that is not canonical is not probed at all.
            if (isCanonicalRepositoryPath(relative)) {
                try {
                    const OwnedDescriptor found = openPinnedBelow(relative, rootDescriptor_.get());
                    (void)pinnedRegularIdentity(found.get(), relative);
                } catch (const PinnedFileRefusal& refusal) {
                    what = refusal.words + ", and it " + what;
                }
            }
            throw PinnedFileRefusal{what};
        }
        fd = openPinnedBelow(relative, rootDescriptor_.get());
        // Taken from the open descriptor, not the path, so the object compared is the very one
        // returned to the caller.
        const ArtifactFilesystemIdentity now = pinnedRegularIdentity(fd.get(), relative);
        if (now != pinned->second) {
            throw PinnedFileRefusal{"is not the file that stood there when the chat began (" +
                                    pinnedDifferenceWords(pinned->second, now) + ")"};
        }
    } catch (const PinnedFileRefusal& refusal) {
        refusePinnedFile(shown + " " + refusal.words + onlyAsTheyStood);
    }
    // Reads block again: the ring would answer EAGAIN for pages not yet cached.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        refusePinnedFile(shown + " cannot be set to blocking reads (" + systemErrorText(errno) + ")");
    }
    // Until this point a throw closes the descriptor; from here the caller must close it.
    return fd.release();
}

void K3PinnedArtifactFiles::recheck(const std::string& path, int descriptor) const {
    const std::string relative = relativePathOf(path);
    const std::string shown = root_ + "/" + relative;
    const auto pinned = files_.find(relative);
    try {
        if (pinned == files_.end())
            throw PinnedFileRefusal{"was not among the artifact's regular files when the chat began"};
        const ArtifactFilesystemIdentity& then = pinned->second;
        // The path first: a file renamed over or deleted leaves the held one intact but unlinked.
        struct stat named {};
        // Examines the entry without opening it, and reports a link itself rather than its target,
        // which is why the link test below can succeed.
        if (::fstatat(rootDescriptor_.get(), relative.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) throw PinnedFileRefusal{"is missing from the artifact"};
            throw PinnedFileRefusal{"cannot be examined (" + systemErrorText(errno) + ")"};
        }
        if (S_ISLNK(named.st_mode)) {
            throw PinnedFileRefusal{"is a symbolic link (or lies below one), which an artifact may not hold"};
        }
        if (!S_ISREG(named.st_mode)) throw PinnedFileRefusal{pinnedKindWords(named.st_mode)};
        struct stat held {};
        if (::fstat(descriptor, &held) != 0) {
            throw PinnedFileRefusal{"cannot be examined (" + systemErrorText(errno) + ")"};
        }
        // Path and descriptor must name the same object. Past this test, the status of the held
        // descriptor speaks for the file at the path as well.
        if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            throw PinnedFileRefusal{
                "is not the file that stood there when the chat began (another file stands at its "
                "path)"};
        }
        // A link added or removed changes the status-change time too.
        const ArtifactFilesystemIdentity now = ArtifactFilesystemIdentity::ofStatus(held);
        if (now != then) {
            throw PinnedFileRefusal{"is not the file that stood there when the chat began (" +
                                    pinnedDifferenceWords(then, now) + ")"};
        }
    } catch (const PinnedFileRefusal& refusal) {
        refusePinnedFile(shown + " " + refusal.words + onlyAsTheyStood);
    }
}

void K3PinnedArtifactFiles::requireAllCurrent() const {
    // The temporary owner closes each descriptor before the next file is opened, so the check
    // holds one at a time however many files are pinned.
    for (const auto& [path, identity] : files_) OwnedDescriptor(open(path)).reset();
}

ModelFileAccess K3PinnedArtifactFiles::fileAccess() const {
    // The access keeps the pinned folder open for as long as any loader holds it.
    const std::shared_ptr<const K3PinnedArtifactFiles> self = shared_from_this();
    // Both callbacks capture the shared pointer, not `this`, so copies of the access stay usable
    // after the caller has dropped its own pointer.
    return ModelFileAccess{ModelFileAccess::IdentityAssurance::pathReopen,
                           [self](const std::string& path) { return self->open(path); },
                           [self](const std::string& path, int descriptor) { self->recheck(path, descriptor); }};
}

std::vector<std::string> K3PinnedArtifactFiles::paths() const {
    std::vector<std::string> paths;
    paths.reserve(files_.size());
    // The map iterates in key order, so no sort is needed.
    for (const auto& [path, identity] : files_) paths.push_back(path);
    return paths;
}

}  // namespace corvane
