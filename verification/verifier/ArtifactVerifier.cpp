/*
 * Runs a verification pass in a fixed order: identify the model and its published tree, open the
 * folder, gather results to reuse, check the selected files, then write the report and the ledger
 * record. The public operations take an Admission before any of this and turn a cancellation into
 * the Cancelled error. The folder's identity is read when it is opened and compared again after
 * the files are checked, so a clean verdict is recorded only if both readings agree. Checkpoints
 * and earlier records feed the reuse step and are updated or dropped according to the outcome.
 */
#include "verification/verifier/ArtifactVerifier.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>

#include "platform/concurrency/QoS.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "verification/carry-forward/ArtifactCarryForwardPlan.hpp"
#include "verification/coded/CodedPublicationTable.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/evidence/PlanIdentity.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/EvidenceCheck.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"
#include "verification/publications/PublicationRevisionPins.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"
#include "verification/selection/PublishedTreeSelection.hpp"
#include "verification/verifier/PassEvidence.hpp"
#include "verification/verifier/SelectedFileChecks.hpp"

namespace corvane {
namespace {

using Error = ArtifactVerificationError;
using Kind = ArtifactVerificationRequestKind;

// A hook's answer: its own verification errors pass as they are, anything else becomes
// filesystemUnavailable for the folder.
template <class Call>
auto askHook(const std::string& path, Call&& call) {
    try {
        return call();
    } catch (const Error&) {
        // This clause has to come first: Error is itself a std::exception, so the one below would
        // wrap it and lose its case.
        throw;
    } catch (const std::exception& error) {
        throw Error(Error::FilesystemUnavailable{path, error.what()});
    }
}

}  // namespace

ArtifactVerificationRequestKind requestKind(const ArtifactVerificationRequest& request) noexcept {
    return request.isFull() ? Kind::full : Kind::spotCheck;
}

double ArtifactVerificationProgress::fraction() const noexcept {
    if (bytesToCheck == 0) return 1.0;
    // For example, 30 of 120 bytes gives 0.25, and a count that runs past its total, such as 130
    // of 120, is held at 1.0. Without the casts the integer division would give 0 for the first.
    return std::min(1.0, static_cast<double>(bytesChecked) / static_cast<double>(bytesToCheck));
}

ArtifactVerifierHooks ArtifactVerifierHooks::defaults() {
    ArtifactVerifierHooks hooks;
    hooks.volumeSupportsPersistentIDs = [](const std::string& path) -> std::optional<bool> {
        const OwnedDescriptor folder = openDirectoryNoFollow(path);
        // The namespace is spelled out because inside this member function the plain name would
        // find the hook of the same name, not the free function.
        return corvane::descriptorSupportsPersistentIDs(folder.get(), path);
    };
    hooks.descriptorSupportsPersistentIDs = [](int descriptor, const std::string& path) {
        return corvane::descriptorSupportsPersistentIDs(descriptor, path);
    };
    hooks.descriptorPersistentVolumeIdentity =
        [](int descriptor, const std::string& path) -> std::optional<ArtifactPersistentVolumeIdentity> {
        const auto uuid = corvane::descriptorPersistentVolumeIdentity(descriptor, path);
        // A volume without an identity stays an empty optional here, and runPass then refuses the
        // folder.
        if (!uuid) return std::nullopt;
        return ArtifactPersistentVolumeIdentity{*uuid};
    };
    return hooks;
}

ArtifactVerifier::ArtifactVerifier(std::shared_ptr<const HuggingFaceTreeClient> tree, ModelCatalogSnapshot catalog,
                                   std::shared_ptr<ArtifactVerifierLedger> ledger,
                                   std::shared_ptr<ArtifactVerificationCheckpointStore> checkpoints,
                                   std::shared_ptr<ArtifactVerificationPassCoordinator> passes,
                                   ArtifactVerifierHooks hooks)
    : tree_(std::move(tree)),
      catalog_(std::move(catalog)),
      ledger_(std::move(ledger)),
      checkpoints_(std::move(checkpoints)),
      passes_(std::move(passes)),
      hooks_(std::move(hooks)) {
    // Tests the member, since the parameter has been moved from by now. The checkpoint store, by
    // contrast, may be null, and runPass tests for it before each use.
    if (!passes_) throw std::invalid_argument("an artifact verifier needs a pass coordinator");
}

// Admits one operation: the verifier's flag and the folder's key, both taken on the caller's
// thread before any work and both released before the operation returns.
class ArtifactVerifier::Admission {
public:
    Admission(ArtifactVerifier& verifier, const std::string& rootKey) : verifier_(verifier) {
        {
            // The inner scope lets go of the mutex before the folder's key is asked for. release()
            // locks the same mutex, so calling it with the lock still held would deadlock.
            std::lock_guard guard(verifier_.lock_);
            if (verifier_.verificationInProgress_) throw Error(Error::VerificationAlreadyInProgress{});
            verifier_.verificationInProgress_ = true;
        }
        if (!verifier_.passes_->beginPass(rootKey)) {
            // A constructor that throws never reaches its own destructor, so the flag set above
            // has to be cleared by hand or the verifier would stay busy for good.
            release();
            throw Error(Error::VerificationAlreadyInProgress{});
        }
        // Made only once beginPass has returned true, because the claim's destructor ends the
        // pass. A claim on a refused key would free the folder while another pass still holds it.
        claim_.emplace(verifier_.passes_, rootKey);
    }
    ~Admission() {
        // The folder's key goes before the flag. In the other order, a new operation on this
        // verifier could find the flag clear and still be refused for the key this one was about
        // to give back.
        claim_.reset();
        release();
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

private:
    void release() {
        std::lock_guard guard(verifier_.lock_);
        verifier_.verificationInProgress_ = false;
    }
    ArtifactVerifier& verifier_;
    std::optional<ArtifactVerificationPassClaim> claim_;
};

VerificationReport ArtifactVerifier::verify(const ArtifactVerificationTarget& target,
                                            const ArtifactVerificationRequest& request,
                                            ArtifactVerificationResumption resumption,
                                            const ArtifactVerificationProgressHandler& progress,
                                            const CancellationToken& cancellation) {
    // Stands outside the try, so a refusal leaves as it is and the folder stays held while a
    // cancellation is translated.
    Admission admission(*this, standardisedFolderPath(target.rootPath));
    try {
        return runPass(target, request, nullptr, resumption, progress, cancellation);
    } catch (const CancellationError&) {
        throw Error(Error::Cancelled{});
    }
}

VerificationReport ArtifactVerifier::verify(const ArtifactVerificationTarget& target,
                                            const ArtifactVerificationRequest& request,
                                            const std::shared_ptr<const ArtifactVerificationRoot>& root,
                                            ArtifactVerificationResumption resumption,
                                            const ArtifactVerificationProgressHandler& progress,
                                            const CancellationToken& cancellation) {
    // Delegates before taking an Admission, because the other overload takes its own and a second
    // one on the same verifier would throw VerificationAlreadyInProgress.
    if (!root) return verify(target, request, resumption, progress, cancellation);
    Admission admission(*this, root->rootURL());
    try {
        return runPass(target, request, root.get(), resumption, progress, cancellation);
    } catch (const CancellationError&) {
        throw Error(Error::Cancelled{});
    }
}

ArtifactVerificationRecord ArtifactVerifier::recordTransferEvidence(
    const DownloadVerificationProof& proof, const ArtifactIndexIdentity& index,
    const std::shared_ptr<const ArtifactVerificationRoot>& root, const CancellationToken& cancellation) {
    // The same admission as for verify, so on one verifier a download's proof is never recorded
    // while a pass is running.
    Admission admission(*this, root ? root->rootURL() : standardisedFolderPath(proof.rootPath));
    try {
        return transferEvidenceBody(proof, index, root.get(), cancellation);
    } catch (const CancellationError&) {
        throw Error(Error::Cancelled{});
    }
}

// The caller must hold an Admission. `root` is borrowed for the call and is null when the pass has
// to open the folder by its path. Refusals are thrown, while damage found in the files comes back
// in the report.
VerificationReport ArtifactVerifier::runPass(const ArtifactVerificationTarget& target,
                                             const ArtifactVerificationRequest& request,
                                             const ArtifactVerificationRoot* root,
                                             ArtifactVerificationResumption resumption,
                                             const ArtifactVerificationProgressHandler& progress,
                                             const CancellationToken& cancellation) {
    // Identification.
    if (!target.model) throw Error(Error::UnidentifiedArtifact{target.rootPath});
    const ModelID model = *target.model;
    // A retained publication that matches the folder's index wins over the catalog's descriptor
    // for the model, and the folder's earlier record is handed in when its descriptor is built.
    const auto retained = RetainedPublicationMatching::retainedPublication(catalog_, model, target.index);
    std::optional<ModelDescriptor> descriptor =
        retained ? std::optional(retainedDescriptor(*retained, ledger_->carryForwardCandidate(target.rootPath)))
                 : catalog_.descriptor(model);
    if (!descriptor) throw Error(Error::NoPublishedDigests{model});
    // A copy held by this function, so `repository` below stays valid when `descriptor` is
    // replaced further down.
    const auto repositoryRef = descriptor->source.repoRef();
    if (!repositoryRef) throw Error(Error::NoPublishedDigests{model});
    const HuggingFaceRepoRef& repository = *repositoryRef;
    const bool artifactIsCoded = target.index.isCodedContainer();
    const bool descriptorIsCoded = descriptor->layout == ArtifactLayout::k3FlagshipLayerStreamsCoded;
    // Compared before the tree is fetched, so a mismatch costs no request to the hub.
    if (artifactIsCoded != descriptorIsCoded) throw Error(Error::ContainerCodingMismatch{model, artifactIsCoded});
    const RepositoryTree published = tree_->fetchTree(repository.repoID, repository.revision, cancellation);

    // The published tree. A retained publication verified at a later revision is checked against
    // that revision's own tree, which must publish the same payload.
    if (const auto again = RetainedPublicationMatching::retainedPublication(catalog_, model, target.index)) {
        const auto publishedAt = again->descriptor().source.repoRef();
        // Say the publication was retained at revision A and the descriptor now points at revision
        // B: the tree just fetched is B's, so the descriptor is rebuilt from B's files, and the
        // pass stops if that cannot be done.
        if (!publishedAt || publishedAt->revision != repository.revision) {
            auto republished = retainedDescriptor(*again, published.files, repository);
            if (!republished) {
                throw Error(Error::PublishedTreeMismatch{model, repository.repoID + " at " + repository.revision +
                                                                    " does not publish the payload of " +
                                                                    again->descriptor().displayName});
            }
            descriptor = std::move(republished);
        }
    }
    const PublishedTreeTotals totals = publishedTreeTotals(published.files, *descriptor, model);
    // Stands for the published file list in the ledger lookup and the checkpoint key, so results
    // recorded for one tree are not looked up for another.
    const std::string treeIdentity = planIdentity(published.files);
    const auto currentRecord =
        ledger_->record(ArtifactVerificationLookup{target.rootPath, model, repository, target.index, treeIdentity});
    // Looked for only when no record fits the present tree. It feeds the carry-forward plan and
    // also decides, at the end, whether a failed pass may write its verdict.
    const auto priorRecord = currentRecord ? std::nullopt : ledger_->carryForwardCandidate(target.rootPath);
    const std::vector<RepoFile> selection = verificationSelection(published.files, request);
    const std::string selectedPlanIdentity = planIdentity(selection);
    const Kind kind = requestKind(request);
    // Drops only the checkpoint of this kind of request, so a full pass from scratch leaves that
    // of a spot check alone. It happens before the folder is opened, so it holds even if the
    // folder is then refused.
    if (resumption == ArtifactVerificationResumption::fromScratch && checkpoints_) {
        checkpoints_->discard(target.rootPath, kind);
    }
    const std::string& rootURL = target.rootPath;
    const std::uint64_t bytesToCheck = byteTotal(selection, "the selected verification byte total");

    // The folder.
    OwnedDescriptor folder;
    ArtifactFilesystemIdentity folderIdentity;
    try {
        if (root) {
            // The held root must stand for the target's folder. Both paths are standardised first,
            // so that a mere difference in spelling does not count as a change.
            if (standardisedFolderPath(root->rootURL()) != standardisedFolderPath(rootURL)) {
                throw ArtifactFilesystemEvidenceError(ArtifactFilesystemEvidenceError::Changed{rootURL});
            }
            root->revalidate();
            // The pass works on a duplicate, so the root keeps its own descriptor when the pass
            // lets this one go.
            folder = duplicateFolderDescriptor(root->artifactDescriptor(), root->rootURL());
        } else {
            folder = openDirectoryNoFollow(rootURL);
        }
        folderIdentity = filesystemIdentity(folder.get(), rootURL, true);
        // Ties the duplicate to the folder the root was made for. From here on `folderIdentity` is
        // the baseline for resuming and for the closing comparison.
        if (root && !(folderIdentity == root->artifactIdentity())) {
            throw ArtifactFilesystemEvidenceError(ArtifactFilesystemEvidenceError::Changed{rootURL});
        }
    } catch (const Error&) {
        throw;
    } catch (const std::exception& error) {
        // No file contents have been read yet, so every failure in this block, even the Changed
        // errors thrown above, is reported as FilesystemUnavailable.
        throw verificationError(error, rootURL, false);
    }
    const std::optional<bool> persistentIDs = askHook(rootURL, [&] {
        return root ? hooks_.descriptorSupportsPersistentIDs(root->artifactDescriptor(), root->rootURL())
                    : hooks_.volumeSupportsPersistentIDs(rootURL);
    });
    // An empty optional also compares unequal to true, so a volume that gives no answer is refused
    // just like one that says no.
    if (persistentIDs != true) throw Error(Error::PersistentFileIDsUnavailable{rootURL});
    const auto volume =
        askHook(rootURL, [&] { return hooks_.descriptorPersistentVolumeIdentity(folder.get(), rootURL); });
    if (!volume) throw Error(Error::PersistentFileIDsUnavailable{rootURL});

    // What may be reused.
    const ArtifactVerificationCheckpointKey key{target.rootPath,      model, repository, treeIdentity,
                                                selectedPlanIdentity, kind};
    std::map<std::string, ArtifactVerifiedFile> resumedFiles;
    std::optional<ArtifactCarryForwardPlan> plan;
    if (resumption == ArtifactVerificationResumption::resumeIfPossible) {
        if (checkpoints_) {
            const auto checkpoint = checkpoints_->checkpoint(key);
            // The key already covers path, model, revision, tree, selection and kind. Volume and
            // inode are compared as well because another folder may since have been put at the
            // same path, and an inode number means something only within its volume.
            if (checkpoint && checkpoint->persistentVolume == *volume &&
                checkpoint->root.inode == folderIdentity.inode) {
                for (const auto& file : checkpoint->files) resumedFiles.insert_or_assign(file.path, file);
            }
        }
        // Reached, for example, when the hub's tree has changed since the folder was last
        // recorded: files proven under the old tree may be offered to this pass in place of
        // hashing them again.
        if (priorRecord) {
            plan = ArtifactCarryForwardPlan::make(priorRecord, model, repository.repoID, published.files, selection,
                                                  volume->uuid, folderIdentity);
        }
    }

    // A coded container's table, read from the folder and checked against the tree, and the
    // decode resources its payload checks share, whose pool shuts down when the pass lets them go
    // however it ends.
    std::optional<CodedPublicationTable> codedTable;
    std::unique_ptr<CodedDecodeResources> decodeResources;
    if (descriptorIsCoded) {
        // One try covers both steps, so a table that cannot be read and decode resources that
        // cannot be set up both end as CodedTableUnusable.
        try {
            codedTable = CodedPublicationTable::load(folder.get(), published.files);
            decodeResources = std::make_unique<CodedDecodeResources>(
                CodedStagingBudget{1, 1, CodedStagingBudget::standard().decodeWorkers}, QoSClass::utility);
        } catch (const std::exception& error) {
            throw Error(Error::CodedTableUnusable{model, error.what()});
        }
    }

    // The files.
    ArtifactVerificationCheckpoint values;
    // The fields that describe this pass to a later one: those of the checkpoint key, plus the
    // volume and folder identity that the resume step above compares before it reuses a file.
    values.rootPath = target.rootPath;
    values.model = model;
    values.repository = repository;
    values.treeIdentity = treeIdentity;
    values.selectedPlanIdentity = selectedPlanIdentity;
    values.requestKind = kind;
    values.persistentVolume = *volume;
    values.root = folderIdentity;
    // The pointers and the descriptor are lent for this call only, and the locals behind them
    // outlive it. The table and the decode resources are null for a container that is not coded,
    // and the offer is empty when there is no plan.
    const SelectedFileCheckResults checked = checkSelectedFiles(SelectedFileCheckInputs{
        selection, bytesToCheck, folder.get(), folderIdentity.device, values, std::move(resumedFiles),
        plan ? std::optional(plan->offered) : std::nullopt, progress, hooks_, *ledger_, checkpoints_.get(),
        cancellation, codedTable ? &codedTable->entries : nullptr, decodeResources.get()});

    // The report.
    VerificationReport report;
    report.job = DownloadJobID::random();
    report.model = model;
    report.depth = request.isFull() ? VerificationDepth::digestEverything : VerificationDepth::digestPayload;
    report.checkedAt = std::chrono::system_clock::now();
    report.ok = checked.ok;
    report.missing = checked.missing;
    report.wrongSize = checked.wrongSize;
    report.wrongDigest = checked.wrongDigest;
    report.unreadable = checked.unreadable;
    // A copy, because the report keeps its own list. A path that lands in more than one list does
    // no harm, since repairByteTotal counts it once.
    std::vector<std::string> damaged = report.missing;
    for (const auto& entry : report.wrongSize) damaged.push_back(entry.path);
    for (const auto& entry : report.wrongDigest) damaged.push_back(entry.path);
    for (const auto& entry : report.unreadable) damaged.push_back(entry.first);
    report.bytesToRefetch = repairByteTotal(published.files, damaged);
    if (plan) report.carryForward = carryForwardSummary(*plan, checked.filesCarriedForward, checked.filesHashed);
    const bool clean = report.isClean();
    // Any damage gives unverified, whatever was asked for. A clean spot check gets no further than
    // spotChecked, because it vouches only for the files it selected.
    const ArtifactVerification state = !clean             ? ArtifactVerification::unverified
                                       : request.isFull() ? ArtifactVerification::fullyVerified
                                                          : ArtifactVerification::spotChecked;

    // Used once the folder is found to have moved during the pass: neither the earlier record nor
    // a checkpoint can then be relied on, so both go. The empty kind means that the discard is not
    // limited to this request's own.
    const auto forgetRoot = [&] {
        ledger_->forget(target.rootPath);
        if (checkpoints_) checkpoints_->discard(target.rootPath, std::nullopt);
    };
    std::optional<ArtifactVerificationEvidence> evidence;
    if (clean) {
        // Read through the descriptor held since the start, so it describes the folder that was
        // checked even if the path now leads elsewhere. It stands outside the try below, so a
        // failure of the read itself leaves unwrapped, with ledger and checkpoints untouched.
        const ArtifactFilesystemIdentity again = filesystemIdentity(folder.get(), rootURL, true);
        if (!(again == folderIdentity)) {
            forgetRoot();
            throw Error(Error::FilesystemChanged{rootURL, "the artifact directory metadata moved during verification"});
        }
        ArtifactVerificationEvidence built =
            treeEvidence(model, repository, published, treeIdentity, selectedPlanIdentity, totals, bytesToCheck,
                         target.index, *volume, folderIdentity, checked.verifiedFiles);
        try {
            // With a root, the files are checked through the held descriptor and the root is then
            // revalidated; without one, the check goes by path. Files have been read by now, so a
            // failure is reported as FilesystemChanged.
            if (root) {
                checkEvidenceFiles(built, folder.get(), rootURL, *hooks_.evidenceProbes);
                root->revalidate();
            } else {
                checkEvidenceOnDisk(built, rootURL, *hooks_.evidenceProbes);
            }
        } catch (const std::exception& error) {
            forgetRoot();
            throw verificationError(error, rootURL, true);
        }
        // Handed over only after the checks have passed, so a pass that found damage is recorded
        // without evidence.
        evidence = std::move(built);
    }

    // The record.
    cancellation.checkCancellation();
    // A pass that found damage skipped the closing checks above, so the root is revalidated here
    // before that verdict is written too.
    if (root) {
        try {
            root->revalidate();
        } catch (const std::exception& error) {
            forgetRoot();
            throw verificationError(error, rootURL, true);
        }
    }
    // A clean spot check proves less than a current full verification that the ledger has just
    // checked on disk, so it leaves that record in place.
    const bool keepsFullVerification =
        clean && !request.isFull() && currentRecord && currentRecord->state == ArtifactVerification::fullyVerified;
    // A failed pass replaces a record for the present tree: a full verification followed by a
    // failed spot check becomes unverified. When the only earlier record belongs to another tree,
    // a failed pass leaves it alone, so a later pass can still carry files forward from it.
    if ((clean || !priorRecord) && !keepsFullVerification) {
        ledger_->record(ArtifactVerificationRecord::make(
            target.rootPath, state, report.checkedAt,
            outcomeSummary(report, request, static_cast<std::int64_t>(selection.size()), localDigestRecord_),
            std::move(evidence)));
    }
    // After a clean pass there is nothing left to resume. After damage the checkpoint is kept, so
    // the next pass of this kind can look it up.
    if (clean && checkpoints_) checkpoints_->discard(target.rootPath, kind);
    return report;
}

std::uint64_t repairByteTotal(const std::vector<RepoFile>& publishedTree, const std::vector<std::string>& paths) {
    const std::set<std::string> listed(paths.begin(), paths.end());
    std::uint64_t total = 0;
    // Walks the tree and not the paths, so the sizes are the published ones and a path the tree
    // does not have adds nothing. With a = 10, b = 20 and c = 30 bytes, the paths b, c, b give 50.
    for (const RepoFile& file : publishedTree) {
        if (!listed.contains(file.path)) continue;
        const auto sum = checkedAdd(total, file.sizeBytes);
        if (!sum) throw Error(Error::ArithmeticOverflow{"the repair byte total"});
        total = *sum;
    }
    return total;
}

}  // namespace corvane
