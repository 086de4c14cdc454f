// The observable state object of one model's transfer: what the download views show of it, the
// operations they drive (start, pause, resume, cancel, kept files, closing checks) and the tasks
// that follow the job's events. Every member runs on the main executor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/downloads/DownloadState.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "hub/destinations/DownloadDestinationLayout.hpp"
#include "hub/jobs/DownloadJobState.hpp"
#include "hub/jobs/DownloadManaging.hpp"
#include "platform/concurrency/MainTask.hpp"
#include "platform/concurrency/ObservationRegistrar.hpp"
#include "verification/proofs/DownloadVerificationProof.hpp"

namespace corvane {

// What a controller needs besides its entry and service: where its tasks run, the clock, the
// volume name of a path and the rule that judges a folder's "index.json" (defaults when empty).
struct DownloadControllerEnvironment {
    MainTaskExecutors executors;
    std::function<SystemTime()> now;
    std::function<std::optional<std::string>(const std::string& path)> volumeName;
    IndexVerdictRule indexVerdict;
};

class DownloadController : public std::enable_shared_from_this<DownloadController> {
public:
    using JobRegistered = std::function<void(const DownloadJobID&)>;
    using ArtifactVerified = std::function<void(const DownloadJobID&, const std::string& folder,
                                                const std::optional<DownloadVerificationProof>&)>;

    // A transfer that has not begun.
    static std::shared_ptr<DownloadController> make(CatalogEntry entry, std::shared_ptr<DownloadManaging> manager,
                                                    DownloadControllerEnvironment environment);
    // A saved job, continued: paused, failed or cancelled by the summary's state.
    static std::shared_ptr<DownloadController> restoring(CatalogEntry entry, std::shared_ptr<DownloadManaging> manager,
                                                         const DownloadJobState& saved,
                                                         const DownloadJobSummary& summary,
                                                         DownloadControllerEnvironment environment);
    // Cancels the controller's tasks, so that a task waiting on the job's stream ends it.
    ~DownloadController();
    DownloadController(const DownloadController&) = delete;
    DownloadController& operator=(const DownloadController&) = delete;

    const ModelID model;

    ObservationRegistrar& observation() noexcept { return observation_; }

    // Tracked properties: readers, and writers that notify only on a real change.
    const DownloadState& state() const noexcept { return state_; }
    const std::optional<DownloadPlan>& plan() const noexcept { return plan_; }
    const std::optional<VerificationReport>& report() const noexcept { return report_; }
    const std::optional<DownloadError>& lastError() const noexcept { return lastError_; }
    const std::optional<std::string>& operationError() const noexcept { return operationError_; }
    const std::optional<std::uint64_t>& measuredBytes() const noexcept { return measuredBytes_; }
    const std::optional<std::string>& destinationPath() const noexcept { return destinationPath_; }
    const std::optional<std::string>& volumeName() const noexcept { return volumeName_; }
    const std::optional<DownloadJobID>& jobID() const noexcept { return jobID_; }
    SystemTime createdAt() const noexcept { return createdAt_; }
    SystemTime updatedAt() const noexcept { return updatedAt_; }
    bool catalogEntryIsStale() const noexcept { return catalogEntryIsStale_; }
    const std::optional<KeptFiles>& keptFiles() const noexcept { return keptFiles_; }
    const std::shared_ptr<DownloadManaging>& manager() const noexcept { return manager_; }
    const CatalogEntry& entry() const noexcept { return entry_; }
    const std::shared_ptr<MainTaskHandle>& eventTask() const noexcept { return eventTask_; }
    const std::shared_ptr<MainTaskHandle>& reconciliationTask() const noexcept { return reconciliationTask_; }
    const std::shared_ptr<MainTaskHandle>& verificationTask() const noexcept { return verificationTask_; }
    const std::optional<Uuid>& verificationToken() const noexcept { return verificationToken_; }
    const std::optional<DownloadState>& stateBeforeVerification() const noexcept { return stateBeforeVerification_; }
    bool isRepairing() const noexcept { return isRepairing_; }

    void setState(DownloadState value) { observation_.assign(state_, std::move(value)); }
    void setPlan(std::optional<DownloadPlan> value) { observation_.assign(plan_, std::move(value)); }
    void setReport(std::optional<VerificationReport> value) { observation_.assign(report_, std::move(value)); }
    void setLastError(std::optional<DownloadError> value) { observation_.assign(lastError_, std::move(value)); }
    void setOperationError(std::optional<std::string> value) { observation_.assign(operationError_, std::move(value)); }
    void setMeasuredBytes(std::optional<std::uint64_t> value) { observation_.assign(measuredBytes_, value); }
    void setDestinationPath(std::optional<std::string> value) {
        observation_.assign(destinationPath_, std::move(value));
    }
    void setVolumeName(std::optional<std::string> value) { observation_.assign(volumeName_, std::move(value)); }
    void setJobID(std::optional<DownloadJobID> value) { observation_.assign(jobID_, std::move(value)); }
    void setCreatedAt(SystemTime value) { observation_.assign(createdAt_, value); }
    void setUpdatedAt(SystemTime value) { observation_.assign(updatedAt_, value); }
    void setCatalogEntryIsStale(bool value) { observation_.assign(catalogEntryIsStale_, value); }
    void setKeptFiles(std::optional<KeptFiles> value) { observation_.assign(keptFiles_, std::move(value)); }
    void setEntry(CatalogEntry value) { observation_.assign(entry_, std::move(value)); }
    void setEventTask(std::shared_ptr<MainTaskHandle> value) { observation_.assign(eventTask_, std::move(value)); }
    void setReconciliationTask(std::shared_ptr<MainTaskHandle> value) {
        observation_.assign(reconciliationTask_, std::move(value));
    }
    void setVerificationTask(std::shared_ptr<MainTaskHandle> value) {
        observation_.assign(verificationTask_, std::move(value));
    }
    void setVerificationToken(std::optional<Uuid> value) { observation_.assign(verificationToken_, std::move(value)); }
    void setStateBeforeVerification(std::optional<DownloadState> value) {
        observation_.assign(stateBeforeVerification_, std::move(value));
    }
    // Callbacks cannot be compared: every write notifies.
    void setOnJobRegistered(JobRegistered value) { observation_.assignAlways(onJobRegistered_, std::move(value)); }
    void setOnArtifactVerified(ArtifactVerified value) {
        observation_.assignAlways(onArtifactVerified_, std::move(value));
    }

    // A refreshed catalog's entry of this model, or none when the catalog no longer lists it.
    void applyCatalogEntry(const std::optional<CatalogEntry>& entry);
    // False only for a controller that nothing has happened to yet.
    bool isEngaged() const noexcept;

    // Operations. Each runs as a main task whose handle is returned; none throws. `start` tells
    // `completion` (when given) whether the service accepted a job.
    std::shared_ptr<MainTaskHandle> start(std::string folder, std::shared_ptr<StorageScope> scope,
                                          DownloadOptions options, std::function<void(bool)> completion = {});
    std::shared_ptr<MainTaskHandle> resolvePlan();
    std::shared_ptr<MainTaskHandle> pause();
    std::shared_ptr<MainTaskHandle> resume();
    std::shared_ptr<MainTaskHandle> cancel();
    std::shared_ptr<MainTaskHandle> refreshKeptFiles();
    void startVerification(VerificationDepth depth);
    void observeEvents(const DownloadJobID& job, const DownloadPlan& plan);
    void startReconciliation();

    // One event of the job, against the plan the event loop was started with.
    void applyEvent(const DownloadEvent& event, const DownloadPlan& plan);

    // True while a start runs (a second start then returns false at once).
    bool isStarting() const noexcept { return starting_; }

private:
    DownloadController(CatalogEntry entry, std::shared_ptr<DownloadManaging> manager,
                       DownloadControllerEnvironment environment);

    SystemTime now() const { return environment_.now(); }
    std::optional<std::string> volumeNameOf(const std::string& path) const { return environment_.volumeName(path); }
    std::shared_ptr<MainTaskHandle> launch(MainTask task);

    // Plan resolution around its one await: false when a plan is there already.
    bool beginPlanResolution();
    void finishPlanResolution(std::optional<DownloadPlan> plan, const std::optional<std::string>& failure);
    // The model folder of a start, laid out and made; nothing (with the reason shown) when refused.
    std::optional<DownloadDestination> prepareStartDestination(const std::string& folder, const DownloadPlan& plan);
    // A job the service accepted becomes the controller's: its identity and times set, the
    // registration told, its events followed.
    void adoptJob(const DownloadJobID& job, const DownloadPlan& plan);
    void finishStart(const std::optional<DownloadJobID>& job, const std::exception_ptr& failure,
                     const DownloadPlan& plan);
    // The model folder a transfer that ended short goes on in; none for any other state.
    std::optional<DownloadDestination> continuationDestination() const;
    // The end of a resume: the failure shown, or the events of the resumed (or continuing) job followed.
    void finishResume(const DownloadJobID& job, const std::optional<DownloadJobID>& continuation,
                      const std::exception_ptr& failure, const DownloadPlan& plan);
    // A failure of a service call: a download error also becomes lastError.
    void reportDownloadError(std::exception_ptr error);
    // The snapshot the state carries, or the plan-only one.
    ProgressSnapshot currentSnapshot() const;
    // Stores a validated report and moves to ready or incomplete.
    void acceptReport(const VerificationReport& report, const DownloadPlan& plan);
    void applyVerificationFinished(const VerificationReport& report, const DownloadPlan& plan);
    void applyFinished(const DownloadSummary& summary, const DownloadPlan& plan);
    void applyFailed(const DownloadEvent::Failed& failed, const DownloadPlan& plan);
    // The end of a closing check the user started: its report or failure, if its token still holds.
    void finishVerification(const DownloadJobID& job, VerificationDepth depth, const Uuid& token,
                            const DownloadPlan& plan, const DownloadState& stateAtStart,
                            const std::optional<VerificationReport>& report, std::exception_ptr failure);

    static MainTask startBody(std::weak_ptr<DownloadController> weak, std::string folder,
                              std::shared_ptr<StorageScope> scope, DownloadOptions options,
                              std::function<void(bool)> completion);
    static MainTask resolvePlanBody(std::weak_ptr<DownloadController> weak);
    static MainTask resumeBody(std::weak_ptr<DownloadController> weak);
    // Pause, resume and cancel: with a job (and a plan when `needsPlan`), clear the operation error,
    // run `call` on a worker, then hand its failure (or none) to `end` on the main executor.
    using JobCall = std::function<void(DownloadManaging&, const DownloadJobID&)>;
    using JobCallEnd = std::function<void(DownloadController&, const DownloadJobID&, const std::exception_ptr&)>;
    static MainTask jobOperationBody(std::weak_ptr<DownloadController> weak, bool needsPlan, JobCall call,
                                     JobCallEnd end);
    static MainTask refreshKeptFilesBody(std::weak_ptr<DownloadController> weak);
    static MainTask eventLoopBody(std::weak_ptr<DownloadController> weak,
                                  std::shared_ptr<AsyncStream<DownloadEvent>> stream, DownloadPlan plan);
    static MainTask verificationBody(std::weak_ptr<DownloadController> weak, DownloadJobID job, VerificationDepth depth,
                                     Uuid token, DownloadPlan plan, DownloadState stateAtStart);

    ObservationRegistrar observation_;
    DownloadControllerEnvironment environment_;
    DownloadState state_{DownloadState::NotStarted{}};
    std::optional<DownloadPlan> plan_;
    std::optional<VerificationReport> report_;
    std::optional<DownloadError> lastError_;
    std::optional<std::string> operationError_;
    std::optional<std::uint64_t> measuredBytes_;
    std::optional<std::string> destinationPath_;
    std::optional<std::string> volumeName_;
    std::optional<DownloadJobID> jobID_;
    SystemTime createdAt_;
    SystemTime updatedAt_;
    bool catalogEntryIsStale_ = false;
    std::optional<KeptFiles> keptFiles_;
    std::shared_ptr<DownloadManaging> manager_;
    CatalogEntry entry_;
    std::shared_ptr<MainTaskHandle> eventTask_;
    std::shared_ptr<MainTaskHandle> reconciliationTask_;
    std::shared_ptr<MainTaskHandle> verificationTask_;
    std::optional<Uuid> verificationToken_;
    std::optional<DownloadState> stateBeforeVerification_;
    bool isRepairing_ = false;
    JobRegistered onJobRegistered_;
    ArtifactVerified onArtifactVerified_;
    bool starting_ = false;
    // The options of the job, for a transfer continued as a new job.
    DownloadOptions jobOptions_;
};

}  // namespace corvane
