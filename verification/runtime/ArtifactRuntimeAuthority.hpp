// The proof that an artifact folder and its files are the ones a full verification recorded.
// Runners open artifact files only through it, by repository path; every open goes below the
// folder's descriptor without following links and compares the file's identity with the
// evidence, so a file replaced, renamed, linked or touched since verification is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {

// One verified file opened through the authority; owns its read-only descriptor.
class ArtifactRootedFile {
public:
    ArtifactRootedFile(std::string repositoryPath, OwnedDescriptor descriptor, ArtifactFilesystemIdentity identity);

    // `changed` when the open file's identity differs in any field from the one read at open.
    void validateCurrentIdentity() const;

    // The whole file, at most `maximumBytes` (else wrongKind "regular file no larger than ...",
    // before anything is read). A read error or a short read gives cannotOpen (EIO for a short
    // read); the identity is read again afterwards and must not have changed.
    std::vector<std::uint8_t> readAll(std::uint64_t maximumBytes) const;

    const std::string& repositoryPath() const noexcept { return repositoryPath_; }
    std::uint64_t expectedSizeBytes() const noexcept { return expectedIdentity_.sizeBytes; }
    int descriptor() const noexcept { return descriptor_.get(); }
    const ArtifactFilesystemIdentity& expectedIdentity() const noexcept { return expectedIdentity_; }

private:
    std::string repositoryPath_;
    OwnedDescriptor descriptor_;
    ArtifactFilesystemIdentity expectedIdentity_;
};

class ArtifactRuntimeAuthority {
public:
    // Only from evidence well-formed for a full verification, on a volume with persistent
    // identifiers (and the recorded UUID), with the folder exactly as recorded and the root
    // still valid. Throws ArtifactFilesystemEvidenceError naming the folder.
    static std::shared_ptr<const ArtifactRuntimeAuthority> make(
        std::shared_ptr<const ArtifactVerificationRoot> root, ArtifactVerificationEvidence evidence,
        const ArtifactFilesystemProbes& probes = productionFilesystemProbes());

    // Every verified repository path in ascending byte order.
    std::vector<std::string> verifiedRepositoryPaths() const;

    // A verified file, opened below the folder and matching its evidence. Throws invalidPath for
    // a path that is not verified, `changed` for a file that is not the verified one.
    std::unique_ptr<ArtifactRootedFile> openFile(const std::string& repositoryPath) const;
    // The same checks; the descriptor alone, owned by the caller.
    OwnedDescriptor openFileDescriptor(const std::string& repositoryPath) const;

    // Whether `descriptor`, opened here for `repositoryPath`, still holds the verified file and the
    // path below the folder still names it: one fstat and one fstatat, no open, cheap enough for
    // every pass of a run. Throws `changed` naming the file for one swapped or renamed over,
    // truncated, grown, deleted, touched or with its mode changed; invalidPath for a path not verified.
    void recheckOpenFile(const std::string& repositoryPath, int descriptor) const;

    void validateCurrentBinding() const { root_->revalidate(); }
    // The root, every verified file, then the root again.
    void validateAllFilesCurrent() const;

    const std::string& rootURL() const noexcept { return root_->rootURL(); }
    const ArtifactVerificationEvidence& evidence() const noexcept { return evidence_; }
    const ArtifactVerificationRoot& root() const noexcept { return *root_; }

private:
    ArtifactRuntimeAuthority(std::shared_ptr<const ArtifactVerificationRoot> root,
                             ArtifactVerificationEvidence evidence);

    // The open file and its identity read at open.
    std::pair<OwnedDescriptor, ArtifactFilesystemIdentity> openVerified(const std::string& repositoryPath) const;

    std::shared_ptr<const ArtifactVerificationRoot> root_;
    ArtifactVerificationEvidence evidence_;
    std::map<std::string, ArtifactVerifiedFile> expectedFiles_;
};

}  // namespace corvane
