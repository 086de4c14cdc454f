/*
 * Opens a storage location and a folder below it, keeps both descriptors with the identities read
 * from them, and later checks that the same paths still lead to the same objects. Opening goes
 * from the location down, because the walk to the folder starts at the location's descriptor.
 * Revalidation compares fresh readings with the stored ones and stores nothing, so it can be
 * repeated.
 */
#include "verification/runtime/ArtifactVerificationRoot.hpp"

#include "platform/paths/PathNormaliser.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {

namespace {

using E = ArtifactFilesystemEvidenceError;

// Compares device and inode only, so other fields of the location may differ; the artifact folder
// is compared in full instead.
bool sameObject(const ArtifactFilesystemIdentity& a, const ArtifactFilesystemIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

}  // namespace

std::shared_ptr<const ArtifactVerificationRoot> ArtifactVerificationRoot::open(
    std::vector<std::string> relativeComponents, const std::string& beneath) {
    std::shared_ptr<ArtifactVerificationRoot> root(new ArtifactVerificationRoot());
    root->registeredLocationURL_ = standardisedFolderPath(beneath);
    root->registeredLocationDescriptor_ = openDirectoryNoFollow(root->registeredLocationURL_);
    root->registeredLocationIdentity_ =
        filesystemIdentity(root->registeredLocationDescriptor_.get(), root->registeredLocationURL_, true);
    const std::string displayPath =
        relativeComponents.empty() ? root->registeredLocationURL_ : joinedComponents(relativeComponents);
    root->artifactDescriptor_ =
        openRelativeDirectory(relativeComponents, root->registeredLocationDescriptor_.get(), displayPath);
    root->artifactIdentity_ = filesystemIdentity(root->artifactDescriptor_.get(), displayPath, true);
    std::string url = root->registeredLocationURL_;
    // For the location "/" and the component "a" this gives "/a", not "//a".
    for (const auto& component : relativeComponents) url += (url == "/" ? "" : "/") + component;
    root->rootURL_ = normalisePathLexically(url);
    // Moved last, because the walk and the loop above still read the components.
    root->relativeComponents_ = std::move(relativeComponents);
    return root;
}

void ArtifactVerificationRoot::revalidate() const {
    const auto location = filesystemIdentity(registeredLocationDescriptor_.get(), registeredLocationURL_, true);
    if (!sameObject(location, registeredLocationIdentity_)) throw E(E::Changed{registeredLocationURL_});
    if (filesystemIdentity(artifactDescriptor_.get(), rootURL_, true) != artifactIdentity_) {
        throw E(E::Changed{rootURL_});
    }
    {
        // A held descriptor stays with its directory when that is renamed, so only a new walk
        // shows where the path leads now.
        const OwnedDescriptor walked =
            openRelativeDirectory(relativeComponents_, registeredLocationDescriptor_.get(), rootURL_);
        if (filesystemIdentity(walked.get(), rootURL_, true) != artifactIdentity_) throw E(E::Changed{rootURL_});
    }
    // The location's path gets the same test, since its old descriptor keeps working after a move.
    const OwnedDescriptor reopened = openDirectoryNoFollow(registeredLocationURL_);
    if (!sameObject(filesystemIdentity(reopened.get(), registeredLocationURL_, true), location)) {
        throw E(E::Changed{registeredLocationURL_});
    }
}

}  // namespace corvane
