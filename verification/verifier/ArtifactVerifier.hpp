// The artifact verifier: proves that an artifact folder holds exactly the files the hub
// publishes for its model at the pinned revision (a spot check of the largest payload files or
// every file), resuming from checkpoints and carrying proven files forward, and records the
// verdict in the ledger; and turns a finished download's proof into a verified record without
// reading the bytes again. One operation at a time per verifier, one pass at a time per folder
// among the verifiers that share a pass coordinator. Passes run on the caller's thread and stop through its cancellation token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "hub/verification-report/VerificationReport.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "verification/checkpoints/ArtifactVerificationCheckpointStore.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/ledger/ArtifactVerifierLedger.hpp"
#include "verification/proofs/DownloadVerificationProof.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"
#include "verification/verifier/ArtifactVerificationError.hpp"
#include "verification/verifier/ArtifactVerificationPassCoordinator.hpp"
#include "verification/verifier/ArtifactVerificationRequest.hpp"

namespace corvane {

ArtifactVerificationRequestKind requestKind(const ArtifactVerificationRequest& request) noexcept;

enum class ArtifactVerificationResumption { resumeIfPossible, fromScratch };

struct ArtifactVerificationProgress {
    std::int64_t filesChecked = 0;
    std::int64_t filesToCheck = 0;
    std::uint64_t bytesChecked = 0;
    std::uint64_t bytesToCheck = 0;
    std::string currentPath;

    // 1.0 when there is nothing to check; never above 1.0.
    double fraction() const noexcept;
    bool operator==(const ArtifactVerificationProgress&) const = default;
};

// Called once per selected file, before it is opened, on the verifying thread.
using ArtifactVerificationProgressHandler = std::function<void(const ArtifactVerificationProgress&)>;

// The folder a pass checks: its path, what its index says and the model it was matched to.
struct ArtifactVerificationTarget {
    std::string rootPath;
    ArtifactIndexIdentity index;
    std::optional<ModelID> model;
};

// The filesystem and digest seams of a verifier; the defaults ask the system.
struct ArtifactVerifierHooks {
    std::function<void(const std::string& path)> digestCheckpoint = [](const std::string&) {};
    std::function<void(const std::string& path)> digestStarted = [](const std::string&) {};
    std::function<void(const std::string& path)> digestFinished = [](const std::string&) {};
    std::function<std::optional<bool>(const std::string& path)> volumeSupportsPersistentIDs;
    std::function<std::optional<bool>(int descriptor, const std::string& path)> descriptorSupportsPersistentIDs;
    std::function<std::optional<ArtifactPersistentVolumeIdentity>(int descriptor, const std::string& path)>
        descriptorPersistentVolumeIdentity;
    // The probes of the closing on-disk evidence check; the production probes unless a test
    // stands in for a volume without identifiers.
    const ArtifactFilesystemProbes* evidenceProbes = &productionFilesystemProbes();

    static ArtifactVerifierHooks defaults();
};

class ArtifactVerifier {
public:
    // `passes`: the folders on which a pass of this verifier or of another one given the same
    // coordinator runs.
    ArtifactVerifier(std::shared_ptr<const HuggingFaceTreeClient> tree, ModelCatalogSnapshot catalog,
                     std::shared_ptr<ArtifactVerifierLedger> ledger,
                     std::shared_ptr<ArtifactVerificationCheckpointStore> checkpoints,
                     std::shared_ptr<ArtifactVerificationPassCoordinator> passes,
                     ArtifactVerifierHooks hooks = ArtifactVerifierHooks::defaults());

    // One pass over the folder at the target's path (opened by the pass) or held by `root`.
    // Throws ArtifactVerificationError (cancelled for a cancelled token), the tree client's errors
    // and, when the folder cannot be identified again at the end, ArtifactFilesystemEvidenceError.
    VerificationReport verify(const ArtifactVerificationTarget& target, const ArtifactVerificationRequest& request,
                              ArtifactVerificationResumption resumption,
                              const ArtifactVerificationProgressHandler& progress = {},
                              const CancellationToken& cancellation = {});
    VerificationReport verify(const ArtifactVerificationTarget& target, const ArtifactVerificationRequest& request,
                              const std::shared_ptr<const ArtifactVerificationRoot>& root,
                              ArtifactVerificationResumption resumption,
                              const ArtifactVerificationProgressHandler& progress = {},
                              const CancellationToken& cancellation = {});

    // A fully verified record from a finished download's proof, reading no file contents.
    ArtifactVerificationRecord recordTransferEvidence(const DownloadVerificationProof& proof,
                                                      const ArtifactIndexIdentity& index,
                                                      const std::shared_ptr<const ArtifactVerificationRoot>& root = {},
                                                      const CancellationToken& cancellation = {});

    // The trees this verifier reads are a record of digests made on this machine, called `name` in
    // what a pass records and says (a sample folder's own record): a clean pass claims none of
    // the publisher's digests. Set before the first pass.
    void useLocalDigestRecord(std::string name) { localDigestRecord_ = std::move(name); }

private:
    class Admission;
    VerificationReport runPass(const ArtifactVerificationTarget& target, const ArtifactVerificationRequest& request,
                               const ArtifactVerificationRoot* root, ArtifactVerificationResumption resumption,
                               const ArtifactVerificationProgressHandler& progress,
                               const CancellationToken& cancellation);
    ArtifactVerificationRecord transferEvidenceBody(const DownloadVerificationProof& proof,
                                                    const ArtifactIndexIdentity& index,
                                                    const ArtifactVerificationRoot* root,
                                                    const CancellationToken& cancellation);

    std::shared_ptr<const HuggingFaceTreeClient> tree_;
    ModelCatalogSnapshot catalog_;
    std::shared_ptr<ArtifactVerifierLedger> ledger_;
    std::shared_ptr<ArtifactVerificationCheckpointStore> checkpoints_;
    std::shared_ptr<ArtifactVerificationPassCoordinator> passes_;
    ArtifactVerifierHooks hooks_;
    std::optional<std::string> localDigestRecord_;
    std::mutex lock_;
    bool verificationInProgress_ = false;
};

// Bytes a repair fetches again: the published sizes of the listed paths, each published file once.
// Throws arithmeticOverflow ("the repair byte total").
std::uint64_t repairByteTotal(const std::vector<RepoFile>& publishedTree, const std::vector<std::string>& paths);

}  // namespace corvane
