/*
 * Gathers the results of a verification pass into one evidence value and duplicates a folder
 * descriptor so that the copy can be closed apart from the original. The two functions do not call
 * each other and share no state.
 */
#include "verification/verifier/PassEvidence.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"

namespace corvane {

// The copy refers to the same open file description as the original, so a read position moved
// through one also moves for the other.
OwnedDescriptor duplicateFolderDescriptor(int descriptor, const std::string& path) {
    // Duplicating and setting close-on-exec in one call leaves no moment in which another thread's
    // fork and exec could inherit the copy.
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw ArtifactFilesystemEvidenceError(ArtifactFilesystemEvidenceError::CannotOpen{path, errno});
    return OwnedDescriptor(copy);
}

ArtifactVerificationEvidence treeEvidence(const ModelID& model, const HuggingFaceRepoRef& repository,
                                          const RepositoryTree& published, const std::string& treeIdentity,
                                          const std::string& selectedPlanIdentity, const PublishedTreeTotals& totals,
                                          std::uint64_t selectedBytes, const ArtifactIndexIdentity& index,
                                          const std::optional<ArtifactPersistentVolumeIdentity>& volume,
                                          const ArtifactFilesystemIdentity& root,
                                          std::vector<ArtifactVerifiedFile> files) {
    ArtifactVerificationEvidence evidence;
    evidence.model = model;
    evidence.repository = repository;
    evidence.treeIdentity = treeIdentity;
    evidence.completenessAuthorityIdentity = published.siblingsDigest;
    evidence.selectedPlanIdentity = selectedPlanIdentity;
    evidence.treeFileCount = totals.fileCount;
    evidence.treePayloadFileCount = totals.payloadFileCount;
    evidence.treeMetadataFileCount = totals.metadataFileCount;
    evidence.treeBytes = totals.bytes;
    evidence.treePayloadBytes = totals.payloadBytes;
    evidence.treeMetadataBytes = totals.metadataBytes;
    evidence.selectedBytes = selectedBytes;
    evidence.index = index;
    evidence.persistentVolume = volume;
    evidence.root = root;
    // Sorting makes the list independent of the order in which files were verified. Paths compare
    // as plain text, so "a10" comes before "a2". The vector was taken by value, so a caller's own
    // list keeps its order.
    std::sort(files.begin(), files.end(),
              [](const ArtifactVerifiedFile& a, const ArtifactVerifiedFile& b) { return a.path < b.path; });
    evidence.files = std::move(files);
    return evidence;
}

}  // namespace corvane
