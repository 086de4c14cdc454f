#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

#include <cerrno>
#include <limits>

#include "platform/files/PositionalIO.hpp"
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

void ArtifactRootedFile::validateCurrentIdentity() const {
    if (filesystemIdentity(descriptor_.get(), repositoryPath_, false) != expectedIdentity_) {
        throw E(E::Changed{repositoryPath_});
    }
}

std::vector<std::uint8_t> ArtifactRootedFile::readAll(std::uint64_t maximumBytes) const {
    const std::uint64_t size = expectedIdentity_.sizeBytes;
    if (maximumBytes < size || size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max()) {
        throw E(E::WrongKind{repositoryPath_, regularFileNoLargerThanKind(maximumBytes)});
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!bytes.empty()) {
        const auto transfer = preadFull(descriptor_.get(), bytes.data(), bytes.size(), 0);
        if (transfer.errorNumber != 0) throw E(E::CannotOpen{repositoryPath_, transfer.errorNumber});
        if (transfer.bytes != bytes.size()) throw E(E::CannotOpen{repositoryPath_, EIO});
    }
    validateCurrentIdentity();
    return bytes;
}

ArtifactRuntimeAuthority::ArtifactRuntimeAuthority(std::shared_ptr<const ArtifactVerificationRoot> root,
                                                   ArtifactVerificationEvidence evidence)
    : root_(std::move(root)), evidence_(std::move(evidence)) {
    for (const auto& file : evidence_.files) expectedFiles_.insert_or_assign(file.path, file);
}

std::shared_ptr<const ArtifactRuntimeAuthority> ArtifactRuntimeAuthority::make(
    std::shared_ptr<const ArtifactVerificationRoot> root, ArtifactVerificationEvidence evidence,
    const ArtifactFilesystemProbes& probes) {
    const std::string& rootPath = root->rootURL();
    if (!evidence.isWellFormed(ArtifactVerification::fullyVerified)) throw E(E::Changed{rootPath});
    if (probes.descriptorSupportsPersistentIDs(root->artifactDescriptor(), rootPath) != true) {
        throw E(E::PersistentIDsUnavailable{rootPath});
    }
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

std::vector<std::string> ArtifactRuntimeAuthority::verifiedRepositoryPaths() const {
    std::vector<std::string> paths;
    paths.reserve(expectedFiles_.size());
    for (const auto& [path, file] : expectedFiles_) paths.push_back(path);
    return paths;
}

std::pair<OwnedDescriptor, ArtifactFilesystemIdentity> ArtifactRuntimeAuthority::openVerified(
    const std::string& repositoryPath) const {
    const auto expected = expectedFiles_.find(repositoryPath);
    if (expected == expectedFiles_.end()) throw E(E::InvalidPath{repositoryPath});
    OwnedDescriptor fd = openAnchoredRegularFile(repositoryPath, root_->artifactDescriptor());
    const auto identity = filesystemIdentity(fd.get(), repositoryPath, false);
    if (identity.device != root_->artifactIdentity().device ||
        !descriptorsOnSameMount(fd.get(), root_->artifactDescriptor()) ||
        !matchesEvidence(identity, expected->second.filesystem, evidence_.persistentVolume)) {
        throw E(E::Changed{repositoryPath});
    }
    return {std::move(fd), identity};
}

std::unique_ptr<ArtifactRootedFile> ArtifactRuntimeAuthority::openFile(const std::string& repositoryPath) const {
    auto [fd, identity] = openVerified(repositoryPath);
    return std::make_unique<ArtifactRootedFile>(repositoryPath, std::move(fd), identity);
}

OwnedDescriptor ArtifactRuntimeAuthority::openFileDescriptor(const std::string& repositoryPath) const {
    return std::move(openVerified(repositoryPath).first);
}

void ArtifactRuntimeAuthority::validateAllFilesCurrent() const {
    root_->revalidate();
    for (const auto& [path, file] : expectedFiles_) (void)openVerified(path);
    root_->revalidate();
}

}  // namespace corvane
