/*
 * Opens only those files of an artifact that a full verification proved, and only while they still
 * match their evidence. make checks the evidence and the root before it hands out an authority;
 * openVerified then ties each opened file to its recorded identity, and both public ways of
 * opening go through it. An ArtifactRootedFile keeps the identity seen at opening and compares it
 * again after reading. A mismatch surfaces as Changed.
 */
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <limits>

#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "platform/volumes/MountPlace.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/evidence/FilesystemIdentityMatch.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"

namespace corvane {

namespace {

using E = ArtifactFilesystemEvidenceError;

}  // namespace

ArtifactRootedFile::ArtifactRootedFile(std::string repositoryPath, OwnedDescriptor descriptor,
                                       ArtifactFilesystemIdentity identity)
    : repositoryPath_(std::move(repositoryPath)), descriptor_(std::move(descriptor)), expectedIdentity_(identity) {}

// Asks the held descriptor and not the path, so it notices changes to the open file; whether the
// path still leads there is for recheckOpenFile to tell.
void ArtifactRootedFile::validateCurrentIdentity() const {
    if (filesystemIdentity(descriptor_.get(), repositoryPath_, false) != expectedIdentity_) {
        throw E(E::Changed{repositoryPath_});
    }
}

std::vector<std::uint8_t> ArtifactRootedFile::readAll(std::uint64_t maximumBytes) const {
    // The size comes from the identity taken at opening, so the limit is applied before memory is
    // allocated. With a maximum of 100, a file of 100 bytes is read and one of 101 is refused.
    const std::uint64_t size = expectedIdentity_.sizeBytes;
    if (maximumBytes < size || size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max()) {
        throw E(E::WrongKind{repositoryPath_, regularFileNoLargerThanKind(maximumBytes)});
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!bytes.empty()) {
        const auto transfer = preadFull(descriptor_.get(), bytes.data(), bytes.size(), 0);
        if (transfer.errorNumber != 0) throw E(E::CannotOpen{repositoryPath_, transfer.errorNumber});
        // No error but too few bytes means the file ended before its recorded size; this is
        // reported as EIO.
        if (transfer.bytes != bytes.size()) throw E(E::CannotOpen{repositoryPath_, EIO});
    }
    // The check follows the read, so a change during it that alters the identity discards the
    // bytes. An empty file is checked too.
    validateCurrentIdentity();
    return bytes;
}

ArtifactRuntimeAuthority::ArtifactRuntimeAuthority(std::shared_ptr<const ArtifactVerificationRoot> root,
                                                   ArtifactVerificationEvidence evidence)
    : root_(std::move(root)), evidence_(std::move(evidence)) {
    // If the evidence names a path twice, the later entry wins.
    for (const auto& file : evidence_.files) expectedFiles_.insert_or_assign(file.path, file);
}

std::shared_ptr<const ArtifactRuntimeAuthority> ArtifactRuntimeAuthority::make(
    std::shared_ptr<const ArtifactVerificationRoot> root, ArtifactVerificationEvidence evidence,
    const ArtifactFilesystemProbes& probes) {
    const std::string& rootPath = root->rootURL();
    if (!evidence.isWellFormed(ArtifactVerification::fullyVerified)) throw E(E::Changed{rootPath});
    // Anything but a definite yes is refused, because the comparisons below rely on recorded file
    // identities staying valid over time.
    if (probes.descriptorSupportsPersistentIDs(root->artifactDescriptor(), rootPath) != true) {
        throw E(E::PersistentIDsUnavailable{rootPath});
    }
    // Evidence that names no persistent volume skips the UUID comparison, and matchesEvidence is
    // told so through the empty value.
    if (evidence.persistentVolume) {
        const auto uuid = probes.descriptorPersistentVolumeIdentity(root->artifactDescriptor(), rootPath);
        if (!uuid) throw E(E::PersistentIDsUnavailable{rootPath});
        if (*uuid != evidence.persistentVolume->uuid) throw E(E::Changed{rootPath});
    }
    if (!matchesEvidence(root->artifactIdentity(), evidence.root, evidence.persistentVolume)) {
        throw E(E::Changed{rootPath});
    }
    root->revalidate();
    return std::shared_ptr<const ArtifactRuntimeAuthority>(
        new ArtifactRuntimeAuthority(std::move(root), std::move(evidence)));
}

namespace {

// What is at a canonical path the verification did not prove, examined below the root without
// following a link or blocking on a FIFO, and the rule that keeps it closed.
std::string unverifiedEntryRule(const std::string& path, int rootDescriptor) {
    // Serves only the wording of a refusal: the result goes into an InvalidPath error, and the
    // descriptor is closed on return without any content being read.
    std::string what;
    try {
        const OwnedDescriptor fd = openAnchoredRegularFile(path, rootDescriptor);
        struct stat facts {};
        if (::fstat(fd.get(), &facts) != 0) {
            what = "cannot be examined (" + systemErrorText(errno) + ")";
        } else if (S_ISREG(facts.st_mode)) {
            what = "is a file in the artifact";
        } else if (S_ISFIFO(facts.st_mode)) {
            what = "is a FIFO, not a regular file";
        } else if (S_ISDIR(facts.st_mode)) {
            what = "is a folder, not a regular file";
        } else {
            what = "is a device or socket, not a regular file";
        }
    } catch (const E& error) {
        const auto* open = std::get_if<E::CannotOpen>(&error.errorCase());
        // Refusing to follow a link yields ELOOP, or ENOTDIR where a directory was demanded, so
        // both lead to the same sentence.
        if (open && open->errorNumber == ENOENT) {
            what = "is missing from the artifact";
        } else if (open && (open->errorNumber == ELOOP || open->errorNumber == ENOTDIR)) {
            what = "is a symbolic link (or lies below one), which an artifact may not hold";
        } else {
            what = std::string("cannot be opened (") + error.what() + ")";
        }
    }
    return what + ", and it is not among the files the verification proved (only those may be read)";
}

}  // namespace

std::vector<std::string> ArtifactRuntimeAuthority::verifiedRepositoryPaths() const {
    std::vector<std::string> paths;
    paths.reserve(expectedFiles_.size());
    for (const auto& [path, file] : expectedFiles_) paths.push_back(path);
    return paths;
}

std::pair<OwnedDescriptor, ArtifactFilesystemIdentity> ArtifactRuntimeAuthority::openVerified(
    const std::string& repositoryPath) const {
    const auto expected = expectedFiles_.find(repositoryPath);
    // A path outside the evidence is refused in either case. The canonical check comes first so
    // that unverifiedEntryRule, which looks on disk, gets only canonical paths.
    if (expected == expectedFiles_.end()) {
        if (!isCanonicalRepositoryPath(repositoryPath)) throw E(E::InvalidPath{repositoryPath});
        throw E(E::InvalidPath{repositoryPath, unverifiedEntryRule(repositoryPath, root_->artifactDescriptor())});
    }
    OwnedDescriptor fd = openAnchoredRegularFile(repositoryPath, root_->artifactDescriptor());
    const auto identity = filesystemIdentity(fd.get(), repositoryPath, false);
    // The device must be the root's, the mount check catches a bind mount that shares this device,
    // and the last test compares the file with its own evidence.
    if (identity.device != root_->artifactIdentity().device ||
        !descriptorsOnSameMount(fd.get(), root_->artifactDescriptor()) ||
        !matchesEvidence(identity, expected->second.filesystem, evidence_.persistentVolume)) {
        throw E(E::Changed{repositoryPath});
    }
    return {std::move(fd), identity};
}

std::unique_ptr<ArtifactRootedFile> ArtifactRuntimeAuthority::openFile(const std::string& repositoryPath) const {
    auto [fd, identity] = openVerified(repositoryPath);
    // The baseline for later checks is the identity just read from the descriptor, not the one in
    // the evidence.
    return std::make_unique<ArtifactRootedFile>(repositoryPath, std::move(fd), identity);
}

OwnedDescriptor ArtifactRuntimeAuthority::openFileDescriptor(const std::string& repositoryPath) const {
    // The identity is dropped here, so a holder of the bare descriptor checks it later through
    // recheckOpenFile.
    return std::move(openVerified(repositoryPath).first);
}

// Settles two questions without reopening the file: whether the held file is still the verified
// one, and whether the path still leads to it.
void ArtifactRuntimeAuthority::recheckOpenFile(const std::string& repositoryPath, int descriptor) const {
    const auto expected = expectedFiles_.find(repositoryPath);
    if (expected == expectedFiles_.end()) throw E(E::InvalidPath{repositoryPath});
    // Held, the file may have lost its last link or changed kind: whatever it became, it changed.
    ArtifactFilesystemIdentity live;
    try {
        live = filesystemIdentity(descriptor, repositoryPath, false);
    } catch (const E&) {
        throw E(E::Changed{repositoryPath});
    }
    if (live.device != root_->artifactIdentity().device ||
        !matchesEvidence(live, expected->second.filesystem, evidence_.persistentVolume)) {
        throw E(E::Changed{repositoryPath});
    }
    // A rename over the path leaves the held file intact; only the path tells it was swapped.
    struct stat named {};
    // A link now standing at the path is examined itself, so its own inode gives the mismatch. A
    // path that is gone makes the call fail and counts as changed as well.
    if (::fstatat(root_->artifactDescriptor(), repositoryPath.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<std::uint64_t>(named.st_dev) != live.device ||
        static_cast<std::uint64_t>(named.st_ino) != live.inode) {
        throw E(E::Changed{repositoryPath});
    }
}

void ArtifactRuntimeAuthority::validateAllFilesCurrent() const {
    root_->revalidate();
    // Each file is opened, compared and closed again without reading its content; the first
    // mismatch throws. The root is checked on both sides of the loop, so that a change to it
    // during the loop is noticed too.
    for (const auto& [path, file] : expectedFiles_) (void)openVerified(path);
    root_->revalidate();
}

}  // namespace corvane
