/*
 * Builds evidence from a folder as it stands on disk and grants a runtime authority over it. The
 * regular files are listed and sorted, then each is opened below the folder's descriptor, measured
 * and hashed, and added both to the evidence and to the tree from which the plan identity is
 * computed. The folder must not change between this reading and the use of the authority, or the
 * recorded identities no longer fit.
 */
#include "verification/testing/VerifiedTree.hpp"

#include <algorithm>
#include <filesystem>

#include "hub/digests/FileDigestComputer.hpp"
#include "hub/plans/RepoFile.hpp"
#include "verification/evidence/PlanIdentity.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"

namespace corvane::testing_support {

namespace fs = std::filesystem;

ArtifactVerificationEvidence verifiedEvidenceOf(const std::string& folder, const ModelID& model) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // is_regular_file() follows links, so a link to a file needs the second test to be left
        // out.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            paths.push_back(fs::relative(entry.path(), folder).generic_string());
        }
    }
    // Directory iteration has no defined order; sorting gives the same listing for the same tree.
    std::sort(paths.begin(), paths.end());

    ArtifactVerificationEvidence evidence;
    evidence.model = model;
    evidence.repository = {"selvarek/Kimi-K3-corvane", std::string(40, '0')};
    // Held through the loop, because every file is opened relative to it.
    const OwnedDescriptor root = openDirectoryNoFollow(folder);
    evidence.root = filesystemIdentity(root.get(), folder, true);
    std::vector<RepoFile> tree;
    for (const std::string& path : paths) {
        const OwnedDescriptor fd = openAnchoredRegularFile(path, root.get());
        const ArtifactFilesystemIdentity identity = filesystemIdentity(fd.get(), path, false);
        const bool payload = RepoFile::isPayloadPath(path);
        const auto digest =
            FileDigest::sha256(FileDigestComputer::sha256Hex(folder + "/" + path, [] { return false; }));
        evidence.files.push_back({path, identity.sizeBytes, digest, payload, identity});
        tree.push_back({path, identity.sizeBytes, digest, payload});
        (payload ? evidence.treePayloadFileCount : evidence.treeMetadataFileCount) += 1;
        (payload ? evidence.treePayloadBytes : evidence.treeMetadataBytes) += identity.sizeBytes;
    }
    evidence.treeFileCount = static_cast<std::int64_t>(tree.size());
    // Every file counts as selected, so the selected bytes and plan identity equal those of the
    // tree, as in a full verification.
    evidence.treeBytes = evidence.selectedBytes = evidence.treePayloadBytes + evidence.treeMetadataBytes;
    evidence.treeIdentity = evidence.selectedPlanIdentity = planIdentity(tree);
    evidence.completenessAuthorityIdentity = std::string(64, 'c');
    evidence.persistentVolume = ArtifactPersistentVolumeIdentity{fixedVolumeUUID};
    return evidence;
}

std::shared_ptr<const ArtifactRuntimeAuthority> authorityOverTree(const std::string& location,
                                                                  const std::vector<std::string>& components,
                                                                  const ModelID& model) {
    std::string folder = location;
    for (const std::string& component : components) folder += "/" + component;
    const FixedVolumeProbes probes;
    // The root and the evidence may be computed in either order, which is harmless because neither
    // step writes to the folder.
    return ArtifactRuntimeAuthority::make(ArtifactVerificationRoot::open(components, location),
                                          verifiedEvidenceOf(folder, model), probes);
}

std::shared_ptr<const ArtifactRuntimeAuthority> authorityOverTree(
    const std::string& location, const std::vector<std::string>& components,
    const std::function<void(ArtifactVerificationEvidence&)>& edit) {
    std::string folder = location;
    for (const std::string& component : components) folder += "/" + component;
    ArtifactVerificationEvidence evidence = verifiedEvidenceOf(folder);
    // Runs after the disk has been read and before the authority is made, so the edited evidence
    // still has to pass the checks in make().
    edit(evidence);
    const FixedVolumeProbes probes;
    return ArtifactRuntimeAuthority::make(ArtifactVerificationRoot::open(components, location), std::move(evidence),
                                          probes);
}

}  // namespace corvane::testing_support
