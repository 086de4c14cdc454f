// The pass after a scan that records finished downloads' own checks as verification records,
// without reading the models' files again.
#include "app/installed/InstalledModels.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {

// Starts a pass over the queued download proofs, or does nothing while the queue is empty or a
// verification or removal is running; the queue is left as it is then, so a later call can still
// take it. The running work gets only a weak pointer, so it does not keep this object alive.
void InstalledModels::recordPendingDownloadEvidence() {
    if (pendingDownloadEvidence_.empty() || verificationTask_ || removalInFlight_) return;
    DownloadEvidenceOperation operation = downloadEvidenceOperation_;
    // Without an injected operation, the proofs go to a verifier built here. The lambda shares
    // ownership of it, so it lives as long as the task that calls it.
    if (!operation) {
        auto tree =
            std::make_shared<const HuggingFaceTreeClient>(treeTransport_, HuggingFaceEndpoint::defaultBaseURL());
        auto verifier = std::make_shared<ArtifactVerifier>(
            tree, catalog_, std::make_shared<VerifierLedgerAdapter>(ledger_), checkpoints_, verificationPasses_);
        operation = [verifier](const DownloadVerificationProof& proof, const ArtifactIndexIdentity& index,
                               const std::shared_ptr<const ArtifactVerificationRoot>& root) {
            return verifier->recordTransferEvidence(proof, index, root);
        };
    }
    std::move(downloadEvidenceBody(weak_from_this(), std::move(operation))).start(executors_);
}

MainTask InstalledModels::downloadEvidenceBody(std::weak_ptr<InstalledModels> weak,
                                               DownloadEvidenceOperation operation) {
    // Every local of a task body is declared before its first await; the worker call captures them
    // by reference (they live in this frame).
    std::shared_ptr<InstalledModels> self = weak.lock();
    // A snapshot of the queue: the live one can change while the task waits on the worker, and
    // proofs queued meanwhile are not part of this pass.
    std::vector<std::pair<std::string, DownloadVerificationProof>> queued;
    std::optional<DiscoveredArtifact> copy;
    OpenedVerificationRoot opened;
    DownloadVerificationProof proof;
    std::optional<ArtifactVerificationRecord> record;
    std::exception_ptr failure;
    bool recorded = false;
    std::size_t next = 0;
    if (self) queued.assign(self->pendingDownloadEvidence_.begin(), self->pendingDownloadEvidence_.end());
    for (next = 0; next < queued.size() && self; ++next) {
        const std::string& key = queued[next].first;
        copy.reset();
        for (const LocationScan& location : self->report_.locations) {
            for (const DiscoveredArtifact& artifact : location.artifacts) {
                // Queue keys are compared with lexically normalised paths, so the scanned path is
                // normalised first. The first match wins when several locations list the same
                // folder.
                if (!copy && normalisePathLexically(artifact.rootPath) == key) copy = artifact;
            }
        }
        if (!copy) continue;  // not found by a scan yet: it stays queued
        // Taken off the queue before the attempt, so a proof that then fails is not tried again by
        // the next pass. `key` refers into the snapshot and stays valid after the erase.
        self->pendingDownloadEvidence_.erase(key);
        self->observation_.notifyChange();
        // Cleared for each proof: if opening throws, the previous proof's scope would otherwise
        // still be here and be released a second time.
        opened = {};
        record.reset();
        failure = nullptr;
        try {
            opened = self->openVerificationRoot(*copy);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            proof = queued[next].second;
            // The record is filed under the opened root's path, which is also the key used to take
            // it back below.
            proof.rootPath = opened.root->rootURL();
            // The strong reference is dropped while the worker runs and taken again afterwards. If
            // the object has gone by then, the scope is still released and the loop ends.
            self.reset();
            try {
                record = co_await onWorker([&operation, &proof, &copy, &opened](const CancellationToken&) {
                    return operation(proof, copy->index, opened.root);
                });
            } catch (...) {
                failure = std::current_exception();
            }
            self = weak.lock();
            if (self && !failure) {
                // A removal may have run while the record was written: a record of a folder that is
                // gone must not stay behind as a full verification.
                try {
                    opened.root->revalidate();
                } catch (...) {
                    self->ledger_->removeRecord(proof.rootPath);
                    failure = std::current_exception();
                }
            }
        }
        if (opened.scope) opened.scope->release();
        if (self) {
            // The call stands left of `||` so that it runs for every proof; with `recorded` first,
            // the proofs after the first success would be skipped.
            recorded = self->finishDownloadProof(*copy, record, failure) || recorded;
        }
    }
    // One rescan covers the whole pass, and a pass that recorded nothing asks for none.
    if (self && recorded) self->rescan();
}

// Turns one attempt into report and outcome text, and returns true only for a full verification.
// `record` may be empty only when `failure` is set, because it is read without a check otherwise.
bool InstalledModels::finishDownloadProof(const DiscoveredArtifact& copy,
                                          const std::optional<ArtifactVerificationRecord>& record,
                                          const std::exception_ptr& failure) {
    std::exception_ptr error = failure;
    if (!error && record->state != ArtifactVerification::fullyVerified) {
        // A record in another state becomes an error here, so both kinds of failure share the text
        // handling below.
        error = std::make_exception_ptr(
            InstalledArtifactAccessError(InstalledArtifactAccessError::VerificationEvidenceNotRecorded{copy.rootPath}));
    }
    if (error) {
        std::string text;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "unknown error";
        }
        setVerificationOutcome(copy.rootPath, std::string(downloadProofFailurePrefix) + text);
        return false;
    }
    setReport(updatingVerification(report_, copy, ArtifactVerification::fullyVerified, record->checkedAt));
    // Called after the report is stored, so the listener gets the updated one.
    if (onReportChanged_) onReportChanged_(report_);
    setVerificationOutcome(copy.rootPath, record->detail);
    return true;
}

}  // namespace corvane
