// The registry of installed model copies: the registered model folders, scans of them published as
// a discovery report, the copy each chat turn runs on with its verified-artifact reference, and the
// queue of finished downloads' proofs. Every member runs on the main executor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/installed/InstalledArtifactAccessError.hpp"
#include "app/installed/InstalledArtifactRemovalError.hpp"
#include "app/installed/VerificationSeams.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "platform/concurrency/MainTask.hpp"
#include "platform/concurrency/ObservationRegistrar.hpp"
#include "platform/text/Uuid.hpp"
#include "runs/contract/RunContract.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "storage-locations/manager/StorageManaging.hpp"
#include "storage-locations/verification-ledger/ArtifactVerificationLedger.hpp"
#include "verification/proofs/DownloadVerificationProof.hpp"
#include "verification/removal/ArtifactRemoval.hpp"
#include "verification/verifier/ArtifactVerificationPassCoordinator.hpp"
#include "verification/verifier/ArtifactVerificationRequest.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane {

class ArtifactVerificationRoot;

class InstalledModels : public std::enable_shared_from_this<InstalledModels> {
public:
    struct AddOutcome {
        struct Added {
            std::string path;
            bool operator==(const Added&) const = default;
        };
        struct AlreadyRegistered {
            std::string path;
            bool operator==(const AlreadyRegistered&) const = default;
        };
        struct Failed {
            std::string description;
            bool operator==(const Failed&) const = default;
        };
        struct Cancelled {
            bool operator==(const Cancelled&) const = default;
        };
        std::variant<Added, AlreadyRegistered, Failed, Cancelled> value;
        bool operator==(const AddOutcome&) const = default;
    };

    // A scan in place of the artifact locator's (previews and tests); it runs on a worker.
    using ScanOperation = std::function<DiscoveryReport(StorageManaging&, const ModelCatalogSnapshot&,
                                                        const std::shared_ptr<ArtifactVerificationLedger>&)>;

    // A deletion in place of the verification root's own removal (previews and tests); it runs on a worker.
    using RemovalOperation = std::function<ArtifactRemovalReceipt(const ArtifactVerificationRoot&)>;
    using RemovalCompletion =
        std::function<void(const std::optional<ArtifactRemovalReceipt>&, const std::exception_ptr&)>;

    struct PausedVerification {
        DiscoveredArtifact artifact;
        ArtifactVerificationRequest request;
        std::string reason;
        bool operator==(const PausedVerification&) const = default;
    };
    // A verifier pass in place of the artifact verifier's (previews and tests); it runs on a worker
    // with the run's cancellation token. A clean report of it is recorded without the ledger.
    using VerificationOperation = std::function<VerificationReport(
        const DiscoveredArtifact& copy, const ArtifactVerificationRequest& request,
        const std::shared_ptr<const ArtifactVerificationRoot>& root, ArtifactVerificationResumption resumption,
        const ArtifactVerificationProgressHandler& progress, const CancellationToken& cancellation)>;
    // What a verification opens: the location, its open scope, the copy's root and the copy with
    // its canonical paths.
    struct OpenedVerificationRoot {
        LocationScan location;
        std::shared_ptr<StorageScope> scope;
        std::shared_ptr<const ArtifactVerificationRoot> root;
        DiscoveredArtifact canonical;
    };

    static constexpr std::string_view pausedVerificationReason =
        "Paused where it stopped; open Corvane to continue from there.";
    static constexpr std::string_view locationKeyPrefix = "artifact-location.";

    static std::shared_ptr<InstalledModels> make(std::shared_ptr<StorageManaging> storage, ModelCatalogSnapshot catalog,
                                                 std::shared_ptr<ArtifactVerificationLedger> ledger,
                                                 MainTaskExecutors executors);
    InstalledModels(const InstalledModels&) = delete;
    InstalledModels& operator=(const InstalledModels&) = delete;

    ObservationRegistrar& observation() noexcept { return observation_; }

    const DiscoveryReport& report() const noexcept { return report_; }
    // Why each location of the report that lists no runnable copy lists none, by location path
    // (worked out with the scan, on its worker).
    const std::map<std::string, std::string>& unrecognizedLocationReasons() const noexcept {
        return unrecognizedReasons_;
    }
    bool isScanning() const noexcept { return isScanning_; }
    const std::optional<std::string>& locationError() const noexcept { return locationError_; }
    std::int64_t scanCount() const noexcept { return scanCount_; }
    const std::optional<AddOutcome>& lastAddOutcome() const noexcept { return lastAddOutcome_; }
    const ModelCatalogSnapshot& catalog() const noexcept { return catalog_; }
    const std::map<std::string, DownloadVerificationProof>& pendingDownloadEvidence() const noexcept {
        return pendingDownloadEvidence_;
    }
    const Uuid& locationObservationToken() const noexcept { return locationObservationToken_; }
    bool rescanPending() const noexcept { return rescanPending_; }

    void setReport(DiscoveryReport value) { observation_.assign(report_, std::move(value)); }
    void setIsScanning(bool value) { observation_.assign(isScanning_, value); }
    void setLocationError(std::optional<std::string> value) { observation_.assign(locationError_, std::move(value)); }
    void setLastAddOutcome(std::optional<AddOutcome> value) { observation_.assign(lastAddOutcome_, std::move(value)); }
    // Setting the catalog never scans; the caller rescans.
    void setCatalog(ModelCatalogSnapshot value) { observation_.assign(catalog_, std::move(value)); }
    void setLocationObservationToken(Uuid value) { observation_.assign(locationObservationToken_, value); }
    void setRescanPending(bool value) { observation_.assign(rescanPending_, value); }
    const std::optional<std::string>& removalInFlight() const noexcept { return removalInFlight_; }
    const std::map<std::string, std::string>& removalOutcome() const noexcept { return removalOutcome_; }
    const std::optional<std::string>& verificationInFlight() const noexcept { return verificationInFlight_; }
    const std::shared_ptr<MainTaskHandle>& verificationTask() const noexcept { return verificationTask_; }
    void setRemovalInFlight(std::optional<std::string> value) {
        observation_.assign(removalInFlight_, std::move(value));
    }
    void setVerificationInFlight(std::optional<std::string> value) {
        observation_.assign(verificationInFlight_, std::move(value));
    }
    void setVerificationTask(std::shared_ptr<MainTaskHandle> value) { verificationTask_ = std::move(value); }
    void setRemovalOperation(RemovalOperation operation) { removalOperation_ = std::move(operation); }
    const std::optional<Uuid>& verificationToken() const noexcept { return verificationToken_; }
    const std::optional<ArtifactVerificationProgress>& verificationProgress() const noexcept {
        return verificationProgress_;
    }
    const std::map<std::string, std::string>& verificationOutcome() const noexcept { return verificationOutcome_; }
    const std::optional<PausedVerification>& pausedVerification() const noexcept { return pausedVerification_; }
    const std::optional<VerificationAnnouncement>& pendingAnnouncement() const noexcept { return pendingAnnouncement_; }
    bool verificationExpired() const noexcept { return verificationExpired_; }
    void setVerificationExpired(bool value) { observation_.assign(verificationExpired_, value); }
    void setPausedVerification(std::optional<PausedVerification> value) {
        observation_.assign(pausedVerification_, std::move(value));
    }
    void setVerificationOperation(VerificationOperation operation) { verificationOperation_ = std::move(operation); }
    // The desktop around verifications: notifications, background work, whether Corvane is frontmost.
    void setVerificationDesktop(std::shared_ptr<VerificationAnnouncing> announcer,
                                std::shared_ptr<VerificationBackgroundWork> backgroundWork,
                                std::function<bool()> applicationIsFrontmost);
    // What the default verifier reads: the hub's trees over `transport` and the resumable checkpoints.
    // `localDigestRecord` names the record of digests the transport serves when it is not the
    // publisher's (a sample made on this machine); outcomes then claim no published digest.
    void setVerifierSources(std::shared_ptr<HTTPTransport> transport,
                            std::shared_ptr<ArtifactVerificationCheckpointStore> checkpoints,
                            std::optional<std::string> localDigestRecord = std::nullopt);
    // That record's name; none when the publisher's digests are checked.
    const std::optional<std::string>& localDigestRecord() const { return localDigestRecord_; }
    // Names the record a copy is checked against when the launch-wide one is none: a sample taken on
    // after launch has its own, the other copies the publisher's.
    using LocalDigestRecordOf = std::function<std::optional<std::string>(const DiscoveredArtifact&)>;
    void setLocalDigestRecordOf(LocalDigestRecordOf recordOf) { localDigestRecordOf_ = std::move(recordOf); }
    // The record the copy is checked against; none for the publisher's.
    std::optional<std::string> localDigestRecordFor(const DiscoveredArtifact& copy) const {
        if (localDigestRecord_ || !localDigestRecordOf_) return localDigestRecord_;
        return localDigestRecordOf_(copy);
    }

    // Starts a verification of the copy unless one or a removal runs (then nothing happens). The
    // run's results land in the fields; its task is verificationTask() until it ends.
    void startVerification(const DiscoveredArtifact& copy, const ArtifactVerificationRequest& request,
                           ArtifactVerificationResumption resumption);
    // Records a finished download's own check in place of the verifier's (previews and tests); it
    // runs on a worker.
    using DownloadEvidenceOperation = std::function<ArtifactVerificationRecord(
        const DownloadVerificationProof& proof, const ArtifactIndexIdentity& index,
        const std::shared_ptr<const ArtifactVerificationRoot>& root)>;
    void setDownloadEvidenceOperation(DownloadEvidenceOperation operation) {
        downloadEvidenceOperation_ = std::move(operation);
    }
    static constexpr std::string_view downloadProofFailurePrefix = "The transfer's own check could not be recorded: ";

    // Stores a run's progress (the run's progress slot calls it on the main executor).
    void storeVerificationProgress(const ArtifactVerificationProgress& progress);
    // The report's copy at the same root and location paths, if it still lists one.
    std::optional<DiscoveredArtifact> currentCopy(const DiscoveredArtifact& copy) const;
    // Opens the copy's root below its registered location; the caller releases the scope.
    OpenedVerificationRoot openVerificationRoot(const DiscoveredArtifact& copy) const;

    void setOnReportChanged(std::function<void(const DiscoveryReport&)> callback) {
        onReportChanged_ = std::move(callback);
    }
    void setScanOperation(ScanOperation operation) { scanOperation_ = std::move(operation); }

    // Registers a folder the user picked (or finds it registered already) and scans.
    void addLocation(const std::string& folder);
    // The registered model folders' bookmark keys, ascending.
    std::vector<StorageKey> registeredLocations() const;
    // The recorded path of the first registered folder that contains `path` (whole components).
    std::optional<std::string> registeredLocation(const std::string& path) const;
    // Starts a scan, or marks one pending while a scan runs (exactly one more follows).
    void rescan();
    // Queues a finished download's proof under its standardised root path and rescans.
    void acceptDownloadEvidence(const DownloadVerificationProof& proof);

    // The copy a run may use: complete, fully verified and accepted by `where`; the best by the
    // publication and size rule.
    std::optional<DiscoveredArtifact> runnableArtifact(
        const ModelID& model, const std::function<bool(const DiscoveredArtifact&)>& where) const;
    // The complete, fully verified copy whose figures plans use.
    std::optional<DiscoveredArtifact> preferredArtifactForPlanning(const ModelID& model) const;
    // The copy the model's pages show.
    std::optional<DiscoveredArtifact> preferredArtifact(const ModelID& model) const;
    // The scan of the location that holds the copy. Throws notInCurrentScan or locationUnavailable.
    LocationScan locationScan(const DiscoveredArtifact& copy) const;
    // The copy's path components below its location's root; throws outsideRegisteredLocation.
    static std::vector<std::string> relativeComponents(const DiscoveredArtifact& copy, const LocationScan& location);
    // The detail line of a running verification: what it digests.
    static std::string verificationDetail(const ArtifactVerificationRequest& request, const DiscoveredArtifact& copy);
    // The reference a run receives for the model's runnable copy: none when there is no such copy.
    // Throws InstalledArtifactAccessError, the storage manager's errors and the authority's.
    std::optional<ArtifactReference> resolveArtifactReference(
        const ModelID& model, const std::function<bool(const DiscoveredArtifact&)>& where) const;

    // Deletes the copy from its registered folder: refused at once (InstalledArtifactRemovalError)
    // while a verification or another removal runs; otherwise a task whose result reaches
    // `completion` (the receipt, or the error also kept as the copy's outcome text).
    std::shared_ptr<MainTaskHandle> removeCopy(const DiscoveredArtifact& copy, RemovalCompletion completion = {});
    // Nothing when the copy's folder is a registered bookmark; otherwise why not.
    std::optional<std::string> storageAuthorityRefusal(const DiscoveredArtifact& copy) const;

private:
    InstalledModels(std::shared_ptr<StorageManaging> storage, ModelCatalogSnapshot catalog,
                    std::shared_ptr<ArtifactVerificationLedger> ledger, MainTaskExecutors executors);

    // The pieces of a path after lexical normalisation, empty ones left out ("/" has none).
    static std::vector<std::string> pathComponents(const std::string& path);
    bool isOfRetainedPublication(const ModelID& model, const DiscoveredArtifact& copy) const;
    std::optional<DiscoveredArtifact> choose(const std::vector<DiscoveredArtifact>& candidates,
                                             const ModelID& model) const;
    void finishScan(DiscoveryReport report, std::map<std::string, std::string> unrecognizedReasons = {});
    // The opened root of a copy about to be removed, its scope in `scope`; throws the refusal.
    std::shared_ptr<const ArtifactVerificationRoot> prepareRemoval(const DiscoveredArtifact& copy,
                                                                   std::shared_ptr<StorageScope>& scope) const;
    void finishRemoval(const DiscoveredArtifact& copy, const std::shared_ptr<const ArtifactVerificationRoot>& root,
                       const std::optional<ArtifactRemovalReceipt>& receipt, const std::exception_ptr& failure);
    void setRemovalOutcome(const std::string& rootPath, std::optional<std::string> text);
    void setVerificationOutcome(const std::string& rootPath, std::string text);
    void concludeInterruptedVerification(const DiscoveredArtifact& requested,
                                         const ArtifactVerificationRequest& request);
    void finishVerificationRequest(const Uuid& token);
    // Records a finished pass; throws verificationEvidenceNotRecorded when the ledger does not confirm it.
    void recordVerification(const DiscoveredArtifact& requested, const DiscoveredArtifact& copy,
                            const DiscoveredArtifact& canonical, const ArtifactVerificationRequest& request,
                            const VerificationReport& report, bool confirmWithLedger);
    void failVerification(const DiscoveredArtifact& requested, const ArtifactVerificationRequest& request,
                          const Uuid& token, const std::exception_ptr& failure);
    static MainTask verificationBody(std::weak_ptr<InstalledModels> weak, DiscoveredArtifact requested,
                                     VerificationOperation operation, ArtifactVerificationRequest request,
                                     ArtifactVerificationResumption resumption, Uuid token);
    static MainTask downloadEvidenceBody(std::weak_ptr<InstalledModels> weak, DownloadEvidenceOperation operation);
    void recordPendingDownloadEvidence();
    // True when the proof was recorded.
    bool finishDownloadProof(const DiscoveredArtifact& copy, const std::optional<ArtifactVerificationRecord>& record,
                             const std::exception_ptr& failure);
    static MainTask removalBody(std::weak_ptr<InstalledModels> weak, DiscoveredArtifact copy,
                                RemovalCompletion completion);
    static MainTask scanBody(std::weak_ptr<InstalledModels> weak, ScanOperation operation,
                             std::shared_ptr<StorageManaging> storage, ModelCatalogSnapshot catalog,
                             std::shared_ptr<ArtifactVerificationLedger> ledger);

    ObservationRegistrar observation_;
    MainTaskExecutors executors_;
    DiscoveryReport report_ = DiscoveryReport::empty();
    std::map<std::string, std::string> unrecognizedReasons_;
    bool isScanning_ = false;
    std::optional<std::string> locationError_;
    std::int64_t scanCount_ = 0;
    std::optional<AddOutcome> lastAddOutcome_;
    std::function<void(const DiscoveryReport&)> onReportChanged_;
    std::shared_ptr<StorageManaging> storage_;
    ModelCatalogSnapshot catalog_;
    std::shared_ptr<ArtifactVerificationLedger> ledger_;
    ScanOperation scanOperation_;
    std::map<std::string, DownloadVerificationProof> pendingDownloadEvidence_;
    Uuid locationObservationToken_ = Uuid::random();
    bool rescanPending_ = false;
    std::optional<std::string> removalInFlight_;
    std::map<std::string, std::string> removalOutcome_;
    std::optional<std::string> verificationInFlight_;
    std::shared_ptr<MainTaskHandle> verificationTask_;
    RemovalOperation removalOperation_;
    std::optional<Uuid> verificationToken_;
    std::optional<ArtifactVerificationProgress> verificationProgress_;
    std::map<std::string, std::string> verificationOutcome_;
    std::optional<PausedVerification> pausedVerification_;
    std::optional<VerificationAnnouncement> pendingAnnouncement_;
    bool verificationExpired_ = false;
    VerificationOperation verificationOperation_;
    std::shared_ptr<VerificationAnnouncing> announcer_;
    std::shared_ptr<VerificationBackgroundWork> backgroundWork_ = std::make_shared<UnsuspendedVerificationWork>();
    std::function<bool()> applicationIsFrontmost_ = [] { return true; };
    std::shared_ptr<HTTPTransport> treeTransport_;
    std::optional<std::string> localDigestRecord_;
    LocalDigestRecordOf localDigestRecordOf_;
    std::shared_ptr<ArtifactVerificationCheckpointStore> checkpoints_;
    // The folders its verifiers have a pass on: every verifier it makes shares it.
    std::shared_ptr<ArtifactVerificationPassCoordinator> verificationPasses_ =
        std::make_shared<ArtifactVerificationPassCoordinator>();
    DownloadEvidenceOperation downloadEvidenceOperation_;
};

// The report with every artifact of the copy (same location, root, model and index) given the
// state and date (no date for unverified); nothing is rescanned.
DiscoveryReport updatingVerification(const DiscoveryReport& report, const DiscoveredArtifact& copy,
                                     ArtifactVerification state, SystemTime date);

}  // namespace corvane
