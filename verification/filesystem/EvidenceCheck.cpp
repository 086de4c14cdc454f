/*
 * Compares recorded evidence with the live filesystem and throws at the first mismatch.
 * checkEvidenceOnDisk opens the folder and hands its descriptor to checkEvidenceFiles, which
 * checks the root, walks the listed files twice and reads the root once more. Both walks share
 * readFile and checkFile and compare devices with the root identity read at the start. Identities
 * and volume facts come from the probes, while files are opened and mounts compared directly.
 */
#include "verification/filesystem/EvidenceCheck.hpp"

#include <unordered_map>

#include "platform/volumes/MountPlace.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/evidence/FilesystemIdentityMatch.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"

namespace corvane {

namespace {

using E = ArtifactFilesystemEvidenceError;

// Persistent identifiers, the recorded volume UUID and the folder's recorded identity; returns
// the folder's identity as read now.
ArtifactFilesystemIdentity checkRoot(const ArtifactVerificationEvidence& evidence, int descriptor,
                                     const std::string& rootPath, const ArtifactFilesystemProbes& probes) {
    // An absent answer differs from true just as false does, so a volume that does not say is
    // refused too.
    if (probes.descriptorSupportsPersistentIDs(descriptor, rootPath) != true) {
        throw E(E::PersistentIDsUnavailable{rootPath});
    }
    // Evidence without a recorded volume skips the UUID comparison; with one, a volume that
    // reports no UUID counts as unavailable, not as changed.
    if (evidence.persistentVolume) {
        const auto uuid = probes.descriptorPersistentVolumeIdentity(descriptor, rootPath);
        if (!uuid) throw E(E::PersistentIDsUnavailable{rootPath});
        if (*uuid != evidence.persistentVolume->uuid) throw E(E::Changed{rootPath});
    }
    const auto root = probes.identity(descriptor, rootPath, true);
    if (!matchesEvidence(root, evidence.root, evidence.persistentVolume)) throw E(E::Changed{rootPath});
    return root;
}

ArtifactFilesystemIdentity readFile(const ArtifactVerifiedFile& file, int artifactDescriptor,
                                    const ArtifactFilesystemProbes& probes) {
    // The descriptor closes on return, so a walk holds one file open at a time and the identity
    // has to be read here.
    const OwnedDescriptor fd = openAnchoredRegularFile(file.path, artifactDescriptor);
    // A folder bind-mounted inside the artifact keeps the device number but not the mount.
    if (!descriptorsOnSameMount(fd.get(), artifactDescriptor)) throw E(E::Changed{file.path});
    return probes.identity(fd.get(), file.path, false);
}

void checkFile(const ArtifactVerifiedFile& file, const ArtifactFilesystemIdentity& live,
               const ArtifactVerificationEvidence& evidence, const ArtifactFilesystemIdentity& root,
               std::unordered_map<ArtifactFilesystemObjectKey, std::string>& seen) {
    if (live.device != root.device) throw E(E::Changed{file.path});
    if (!matchesEvidence(live, file.filesystem, evidence.persistentVolume)) throw E(E::Changed{file.path});
    // emplace keeps the first path for an object, so the error can name both; a path listed twice
    // ends here as well, as an alias of itself.
    const auto [earlier, inserted] = seen.emplace(ArtifactFilesystemObjectKey::of(live), file.path);
    if (!inserted) throw E(E::Aliased{file.path, earlier->second});
}

}  // namespace

void checkEvidenceFiles(const ArtifactVerificationEvidence& evidence, int artifactDescriptor,
                        const std::string& rootPath, const ArtifactFilesystemProbes& probes) {
    const auto root = checkRoot(evidence, artifactDescriptor, rootPath, probes);
    std::map<std::string, ArtifactFilesystemIdentity> firstPass;
    std::unordered_map<ArtifactFilesystemObjectKey, std::string> seen;
    for (const auto& file : evidence.files) {
        const auto live = readFile(file, artifactDescriptor, probes);
        checkFile(file, live, evidence, root, seen);
        firstPass.insert_or_assign(file.path, live);
    }
    probes.afterFileChecks();
    (void)recheckEvidenceFiles(evidence, artifactDescriptor, root, firstPass, probes);
    // Has to stay last: it compares with the reading from before the first pass and so covers both
    // walks.
    if (probes.identity(artifactDescriptor, rootPath, true) != root) throw E(E::Changed{rootPath});
}

std::map<std::string, ArtifactFilesystemIdentity> recheckEvidenceFiles(
    const ArtifactVerificationEvidence& evidence, int artifactDescriptor, const ArtifactFilesystemIdentity& root,
    const std::map<std::string, ArtifactFilesystemIdentity>& firstPass, const ArtifactFilesystemProbes& probes) {
    std::map<std::string, ArtifactFilesystemIdentity> observed;
    // Starts empty: with the first pass's map, each file would be reported as an alias of itself.
    std::unordered_map<ArtifactFilesystemObjectKey, std::string> seen;
    for (const auto& file : evidence.files) {
        const auto live = readFile(file, artifactDescriptor, probes);
        if (live.device != root.device) throw E(E::Changed{file.path});
        const auto first = firstPass.find(file.path);
        // A path the first pass did not record counts as changed. Equality here is with that
        // earlier reading; checkFile compares with the evidence afterwards.
        if (first == firstPass.end() || first->second != live) throw E(E::Changed{file.path});
        checkFile(file, live, evidence, root, seen);
        observed.insert_or_assign(file.path, live);
    }
    return observed;
}

void checkEvidenceOnDisk(const ArtifactVerificationEvidence& evidence, const std::string& rootPath,
                         const ArtifactFilesystemProbes& probes) {
    const OwnedDescriptor folder = openDirectoryNoFollow(rootPath);
    const auto opened = probes.identity(folder.get(), rootPath, true);
    (void)checkRoot(evidence, folder.get(), rootPath, probes);
    checkEvidenceFiles(evidence, folder.get(), rootPath, probes);
    // An open descriptor keeps naming the same folder after a rename, so only a fresh open shows
    // where the path leads now. `folder` is still open, which keeps its inode number from being
    // reused meanwhile.
    const OwnedDescriptor again = openDirectoryNoFollow(rootPath);
    if (probes.identity(again.get(), rootPath, true) != opened) throw E(E::Changed{rootPath});
}

}  // namespace corvane
