// The verifier's transfer-evidence entry: a finished download's proof checked against the
// published tree and the files on disk, recorded as a full verification without reading bytes.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <set>

#include "platform/errors/CancellationError.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/volumes/MountPlace.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/evidence/PlanIdentity.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/EvidenceCheck.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"
#include "verification/selection/PublishedTreeSelection.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"
#include "verification/verifier/PassEvidence.hpp"

namespace corvane {
namespace {

using Error = ArtifactVerificationError;
using EvidenceError = ArtifactDownloadEvidenceError;

// Explains a mismatch that the caller has already found; it does not detect one. std::set supplies
// the sorted ranges that set_difference requires. With a, b, c published and a, b, d fetched, the
// text names one unfetched file, 'c', and one unpublished file, 'd', joined by "; ".
std::string treeMismatchReason(const std::vector<RepoFile>& tree, const std::vector<RepoFile>& fetched) {
    std::set<std::string> publishedPaths;
    std::set<std::string> fetchedPaths;
    for (const auto& file : tree) publishedPaths.insert(file.path);
    for (const auto& file : fetched) fetchedPaths.insert(file.path);
    std::vector<std::string> notFetched;
    std::vector<std::string> notPublished;
    std::set_difference(publishedPaths.begin(), publishedPaths.end(), fetchedPaths.begin(), fetchedPaths.end(),
                        std::back_inserter(notFetched));
    std::set_difference(fetchedPaths.begin(), fetchedPaths.end(), publishedPaths.begin(), publishedPaths.end(),
                        std::back_inserter(notPublished));
    std::vector<std::string> reasons;
    if (!notFetched.empty()) {
        reasons.push_back(std::to_string(notFetched.size()) + " published file(s) were not fetched, the first being '" +
                          notFetched.front() + "'");
    }
    if (!notPublished.empty()) {
        reasons.push_back(std::to_string(notPublished.size()) +
                          " fetched file(s) are not published, the first being '" + notPublished.front() + "'");
    }
    // Both path sets are equal here, so the difference must lie in what is recorded for the files.
    if (reasons.empty()) return "the fetched sizes or digests are not the ones the published tree carries";
    std::string joined = reasons.front();
    for (std::size_t i = 1; i < reasons.size(); ++i) joined += "; " + reasons[i];
    return joined;
}

}  // namespace

// Works from cheap checks to costly ones: catalogue entry, published tree, folder and files on
// disk, then the assembled evidence. Nothing reaches the ledger until all of them have passed. The
// digests were matched during the transfer, so this method only has to show that the proof covers
// the whole tree and that the files on disk are still the ones it describes. root may be null, in
// which case the folder is opened from the proof's path.
ArtifactVerificationRecord ArtifactVerifier::transferEvidenceBody(const DownloadVerificationProof& proof,
                                                                  const ArtifactIndexIdentity& index,
                                                                  const ArtifactVerificationRoot* root,
                                                                  const CancellationToken& cancellation) {
    const ModelID& model = proof.model;
    const auto retained = RetainedPublicationMatching::retainedPublication(catalog_, model, index);
    // A retained publication that matches the index takes precedence over the catalogue's current
    // descriptor.
    const std::optional<ModelDescriptor> descriptor =
        retained ? std::optional(retained->descriptor()) : catalog_.descriptor(model);
    if (!descriptor) throw EvidenceError(EvidenceError::NoPublishedDigests{model});
    const auto cataloged = descriptor->source.repoRef();
    if (!cataloged) throw EvidenceError(EvidenceError::NoPublishedDigests{model});
    // Transfer digests cover the coded bytes as sent and say nothing about what they decode to, so
    // a coded layout cannot earn a full verification this way.
    if (descriptor->layout == ArtifactLayout::k3FlagshipLayerStreamsCoded) {
        throw EvidenceError(EvidenceError::DecodeNotProven{model});
    }
    // Id and revision must both match before the tree is fetched; otherwise the proof would be
    // measured against a different publication.
    if (cataloged->repoID != proof.repository.repoID || cataloged->revision != proof.repository.revision) {
        throw EvidenceError(EvidenceError::RepositoryMoved{proof.repository.repoID + "@" + proof.repository.revision,
                                                           cataloged->repoID + "@" + cataloged->revision});
    }

    const RepositoryTree published = tree_->fetchTree(cataloged->repoID, cataloged->revision, cancellation);
    const PublishedTreeTotals totals = publishedTreeTotals(published.files, *descriptor, model);
    std::vector<RepoFile> fetched;
    // The proof's files are recast as RepoFile entries so that planIdentity can be applied to both
    // lists and one string comparison settles the match.
    for (const auto& file : proof.files)
        fetched.push_back({file.path, file.expectedSizeBytes, file.digest, file.isPayload});
    const std::string treeIdentity = planIdentity(published.files);
    if (planIdentity(fetched) != treeIdentity) {
        throw EvidenceError(EvidenceError::PlanIsNotTheCompleteTree{treeMismatchReason(published.files, fetched)});
    }
    const std::uint64_t transferred = byteTotal(fetched, "the transferred byte total");

    const std::string rootURL = proof.rootPath;
    OwnedDescriptor folder;
    ArtifactFilesystemIdentity folderIdentity;
    std::optional<ArtifactPersistentVolumeIdentity> volume;
    std::vector<ArtifactVerifiedFile> files;
    try {
        // With a root supplied, its path must name the proof's folder once both are standardised,
        // and its descriptor is duplicated so that folder has an owner of its own here. The
        // duplicate's identity is then compared with the one the root holds. Without a root there
        // is no earlier identity to compare, so the one read now becomes the baseline.
        if (root) {
            if (standardisedFolderPath(root->rootURL()) != standardisedFolderPath(rootURL)) {
                throw ArtifactFilesystemEvidenceError(ArtifactFilesystemEvidenceError::Changed{rootURL});
            }
            root->revalidate();
            folder = duplicateFolderDescriptor(root->artifactDescriptor(), rootURL);
            folderIdentity = filesystemIdentity(folder.get(), rootURL, true);
            if (!(folderIdentity == root->artifactIdentity())) {
                throw ArtifactFilesystemEvidenceError(ArtifactFilesystemEvidenceError::Changed{rootURL});
            }
        } else {
            folder = openDirectoryNoFollow(rootURL);
            folderIdentity = filesystemIdentity(folder.get(), rootURL, true);
        }
        std::optional<bool> persistent;
        try {
            persistent = root ? hooks_.descriptorSupportsPersistentIDs(root->artifactDescriptor(), root->rootURL())
                              : hooks_.volumeSupportsPersistentIDs(rootURL);
            // Only a definite false is refused here. An empty optional means the answer is
            // unknown, and the decision then falls to the volume identity, which must be present
            // after this block.
            if (persistent == false) throw Error(Error::PersistentFileIDsUnavailable{rootURL});
            volume = hooks_.descriptorPersistentVolumeIdentity(folder.get(), rootURL);
        } catch (const Error&) {
            // ArtifactVerificationError is itself a std::exception, so without this rethrow the
            // refusal above would be wrapped as FilesystemUnavailable.
            throw;
        } catch (const std::exception& error) {
            throw Error(Error::FilesystemUnavailable{rootURL, error.what()});
        }
        if (!volume) throw Error(Error::PersistentFileIDsUnavailable{rootURL});

        // Maps device and inode to the first path seen with them. If "a.bin" and "b.bin" are hard
        // links to one inode, the second emplace inserts nothing and the error names "a.bin" as
        // the earlier path.
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> seen;
        for (const ArtifactVerifiedFile& file : proof.files) {
            cancellation.checkCancellation();
            ArtifactFilesystemIdentity identity;
            bool sameMount = false;
            try {
                // Opening relative to the folder descriptor keeps the lookup tied to the folder
                // identified above, even if its path is renamed meanwhile. Identity and mount are
                // both read from this one descriptor, so they describe the same object.
                const OwnedDescriptor opened = openAnchoredRegularFile(file.path, folder.get());
                identity = filesystemIdentity(opened.get(), file.path, false);
                sameMount = descriptorsOnSameMount(opened.get(), folder.get());
            } catch (const ArtifactFilesystemEvidenceError& error) {
                throw Error(Error::FilesystemUnavailable{error.path(), error.what()});
            }
            // The device number alone is not enough: a bind mount can show the same device while
            // being a separate mount.
            if (identity.device != folderIdentity.device || !sameMount) {
                throw Error(Error::FilesystemChanged{
                    file.path, "the file is mounted from a different volume than the artifact root"});
            }
            // This comparison stands in for rereading the bytes: the digest result carries over
            // only while the file still has the identity stored in the proof.
            if (!(identity == file.filesystem)) throw EvidenceError(EvidenceError::IdentityMoved{file.path});
            const auto [earlier, inserted] = seen.emplace(std::pair{identity.device, identity.inode}, file.path);
            if (!inserted) {
                throw Error(Error::FilesystemUnavailable{
                    file.path, "'" + file.path + "' aliases the same filesystem object as '" + earlier->second + "'"});
            }
            ArtifactVerifiedFile kept = file;
            kept.filesystem = identity;
            files.push_back(std::move(kept));
        }
    } catch (const Error&) {
        // Verification, evidence and cancellation errors pass through unchanged. These handlers
        // must come before the general one, which would turn a cancellation into a filesystem
        // failure.
        throw;
    } catch (const EvidenceError&) {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        // The false flag yields FilesystemUnavailable; the later handlers pass true and yield
        // FilesystemChanged, since by then the folder has already been read once.
        throw verificationError(error, rootURL, false);
    }

    cancellation.checkCancellation();
    try {
        // A second reading of the folder's identity, compared with the one taken before the file
        // loop, shows whether the directory moved while its files were being examined.
        if (!(filesystemIdentity(folder.get(), rootURL, true) == folderIdentity)) {
            throw Error(Error::FilesystemChanged{
                rootURL, "the artifact directory metadata moved while its evidence was recorded"});
        }
    } catch (const Error&) {
        throw;
    } catch (const std::exception& error) {
        throw verificationError(error, rootURL, true);
    }
    ArtifactVerificationEvidence evidence =
        treeEvidence(model, proof.repository, published, treeIdentity, treeIdentity, totals, transferred, index, volume,
                     folderIdentity, std::move(files));
    if (!evidence.isWellFormed(ArtifactVerification::fullyVerified)) {
        throw EvidenceError(EvidenceError::PlanIsNotTheCompleteTree{
            "the recorded file set does not account for the published tree exactly"});
    }
    try {
        // The assembled evidence is compared with the disk once more, just before recording. This
        // has to come before evidence is moved into the record.
        checkEvidenceFiles(evidence, folder.get(), rootURL, *hooks_.evidenceProbes);
        if (root) root->revalidate();
    } catch (const std::exception& error) {
        throw verificationError(error, rootURL, true);
    }
    // The record carries the proof's check time, not the time of this call, because the bytes were
    // read then.
    auto record = ArtifactVerificationRecord::make(proof.rootPath, ArtifactVerification::fullyVerified, proof.checkedAt,
                                                   "every published file matched the digests " + model.rawValue +
                                                       " publishes, read by the transfer that fetched them.",
                                                   std::move(evidence));
    ledger_->record(record);
    // Checkpoints are dropped only after the ledger has the record, so if recording throws they
    // are still there. The store is optional and may be null.
    if (checkpoints_) checkpoints_->discard(proof.rootPath, std::nullopt);
    return record;
}

}  // namespace corvane
