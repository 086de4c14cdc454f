// The download service that owns download jobs: one table of jobs guarded by one lock (held from
// an operation's first check to its last change, never across a network request, a wait or a
// hash), each job's record persisted through the job store so that jobs survive a relaunch, each
// active job run by a worker thread of its own, and each job's events published through the event
// hub. The run of a job (transfers, verification, ending) is handed in as a function; it comes
// back to the manager for every change of its job.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloads/anchored/ArtifactAnchoring.hpp"
#include "downloads/progress/JobProgress.hpp"
#include "downloads/validation/CaseSensitivity.hpp"
#include "downloads/validation/PlanValidation.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "hub/jobs/DownloadManaging.hpp"
#include "hub/jobs/DownloadStateStore.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "storage-locations/manager/StorageManaging.hpp"

namespace corvane {

class DownloadManager;

// The run of one job; `only`, when given, restricts it to those repository paths.
using DownloadJobRun = std::function<void(DownloadManager& manager, const DownloadJobID& job,
                                          const std::optional<std::set<std::string>>& only)>;

struct DownloadManagerServices {
    std::shared_ptr<HTTPTransport> transport;
    std::shared_ptr<StorageManaging> storage;
    std::shared_ptr<DownloadStateStore> stateStore;
    URL endpoint = HuggingFaceEndpoint::defaultBaseURL();
    HubAccessToken token;
    // The run of a job; the manager's own (transfers, verification, ending) when absent.
    DownloadJobRun run;
    // Verification of a job; the manager's own pass when absent.
    std::function<VerificationReport(DownloadManager&, const DownloadJobID&, VerificationDepth)> verify;
    // The volume case probe; the system's when absent.
    std::shared_ptr<const CaseSensitivityProbe> caseProbe;
    // Test seam: runs during start between the first check and the creation of the folder.
    std::function<void()> afterFirstStartCheck;
};

// What a job's run reads of its record.
struct DownloadJobView {
    DownloadJobState state;
    JobState runState = JobState::planned;
    std::string destinationDirectory;
    std::string artifactRoot;
    ArtifactRootIdentity artifactRootIdentity;
    std::shared_ptr<JobCounters> counters;
    std::shared_ptr<JobControl> control;
    SystemTime startedAt;
};

class DownloadManager final : public DownloadManaging {
public:
    explicit DownloadManager(DownloadManagerServices services);
    // Shuts down (joins every worker).
    ~DownloadManager() override;
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    DownloadPlan makePlan(const ModelDescriptor& model) override;
    DownloadPreflight preflight(const DownloadPlan& plan, const std::string& destination,
                                const DownloadOptions& options) override;
    DownloadJobID start(const DownloadPlan& plan, const DownloadDestination& destination,
                        const DownloadOptions& options) override;
    AsyncStream<DownloadEvent> events(const DownloadJobID& job) override;
    void pause(const DownloadJobID& job) override;
    void resume(const DownloadJobID& job, std::shared_ptr<StorageScope> scope) override;
    void cancel(const DownloadJobID& job, bool keepPartials) override;
    VerificationReport verify(const DownloadJobID& job, VerificationDepth depth) override;
    // Checks the report against the job's plan, looks again at every file it names (a file that
    // has its planned size and digest now stays), removes the others with their part files and
    // starts a run fetching only them. Returns once the run started, or at once for a clean report.
    void repair(const DownloadJobID& job, const VerificationReport& report) override;
    std::vector<DownloadJobSummary> jobs() override;
    DownloadRestoreReport restorePersistedJobs() override;
    KeptFiles keptFiles(const DownloadPlan& plan, const std::string& destination) override;
    std::optional<KeptFiles> keptFiles(const DownloadJobID& job) override;

    // Stops taking work and joins every worker; no job, record or event changes (as after a
    // crash, the store keeps what was last saved). Later operations are refused.
    void shutdown();
    // True once shutdown began: runs stop at their next check without recording anything.
    bool isShuttingDown() const noexcept { return shuttingDown_.load(); }
    // Cancelled when shutdown begins: every run's transfers and hashing derive their tokens from
    // it, so a stalled or trickling answer cannot hold Quit.
    const CancellationToken& shutdownToken() const noexcept { return shutdownToken_; }

    // What a run uses to change its job; each takes the manager's lock for one step.
    std::optional<DownloadJobView> jobView(const DownloadJobID& job);
    void setFileState(const FileState& state, const std::string& path, const DownloadJobID& job);
    void setRunState(JobState state, const DownloadJobID& job);
    void persistJob(const DownloadJobID& job);
    DownloadError persistenceFailure(std::exception_ptr error, const DownloadJobID& job);
    std::shared_ptr<StorageScope> reacquireDestination(const DownloadJobID& job);
    void releaseDestination(const DownloadJobID& job);
    DownloadError failJob(const DownloadJobID& job, const DownloadError& error);
    std::optional<DownloadError> finishCancellation(const DownloadJobID& job, bool keepPartials);
    void sampleRate(const DownloadJobID& job);
    DownloadProgress progress(const DownloadJobID& job);
    void publish(const DownloadEvent& event, const DownloadJobID& job);
    ArtifactPaths resolveArtifactPaths(const std::string& path, const DownloadJobID& job);
    // The terminal events (finished, failed, cancelled) published since the job's events were last
    // reset; a sound run publishes exactly one, and the event hub passes on only the first.
    std::size_t terminalEventsOfRun(const DownloadJobID& job) const;
    // The transport, endpoint and token provider that runs send their requests through.
    const DownloadManagerServices& services() const noexcept { return services_; }

private:
    struct Job {
        DownloadJobState state;
        JobState runState = JobState::planned;
        DownloadDestination destination;
        std::string artifactRoot;
        ArtifactRootIdentity artifactRootIdentity;
        std::shared_ptr<JobCounters> counters;
        std::shared_ptr<JobControl> control;
        SystemTime startedAt;
        RateFields rate;
    };
    using Lock = std::unique_lock<std::mutex>;

    const CaseSensitivityProbe& caseProbe() const;
    ValidatedPlan validate(const DownloadPlan& plan, const std::string& destination,
                           const std::optional<std::string>& root,
                           const std::optional<ArtifactRootIdentity>& identity) const;
    DownloadPreflight preflightDestination(const DownloadPlan& plan, const std::string& destination,
                                           const DownloadOptions& options, const ValidatedPlan& validated) const;
    void refuseSharedRoot(const ArtifactRootIdentity& identity, const std::string& root,
                          const std::optional<DownloadJobID>& except) const;
    void launchJob(const DownloadJobID& id, const DownloadPlan& plan, const DownloadDestination& destination,
                   const DownloadOptions& options, const ValidatedPlan& validated);
    void startWorker(const DownloadJobID& id, std::optional<std::set<std::string>> only);
    std::optional<KeptFiles> keptFilesOfRecord(const DownloadJobState& state);
    DownloadJobSummary summaryLocked(const DownloadJobID& id, const Job& job) const;
    // A fresh record: new counters and control flags, rates from now.
    static Job newJob(DownloadJobState state, JobState runState, DownloadDestination destination,
                      std::string artifactRoot, const ArtifactRootIdentity& identity, SystemTime startedAt);
    // Saves a record outside the bookkeeping; a failing store is statePersistenceFailed.
    void saveRecord(const DownloadJobState& state) const;

    // The steps below run with the manager's lock held.
    DownloadProgress progressLocked(const DownloadJobID& job) const;
    void persistJobLocked(const DownloadJobID& job);
    // Saves the job; on failure puts `previous` back, releases `scope` and throws the failure.
    void persistOrRollBackLocked(const DownloadJobID& job, const Job& previous,
                                 const std::shared_ptr<StorageScope>& scope);
    DownloadError persistenceFailureLocked(std::exception_ptr error, const DownloadJobID& job) const;
    std::pair<std::shared_ptr<StorageScope>, std::vector<std::uint8_t>> reopenDestinationLocked(const Job& job);
    std::shared_ptr<StorageScope> reacquireDestinationLocked(const DownloadJobID& job);
    void releaseDestinationLocked(const DownloadJobID& job);
    DownloadError failJobLocked(const DownloadJobID& job, const DownloadError& error);
    std::optional<DownloadError> finishCancellationLocked(const DownloadJobID& job, bool keepPartials);
    void refuseAfterShutdown() const;
    // Every event goes to the hub through these, which count the terminal ones.
    void publishToHub(const DownloadEvent& event, const DownloadJobID& job);
    void resetEvents(const DownloadJobID& job);

    DownloadManagerServices services_;
    std::shared_ptr<DownloadEventHub> hub_;

    mutable std::mutex lock_;
    std::map<DownloadJobID, Job> jobs_;

    mutable std::mutex terminalLock_;
    std::map<DownloadJobID, std::size_t> terminalEvents_;

    std::mutex workersLock_;
    std::vector<std::thread> workers_;
    std::atomic<bool> shuttingDown_{false};
    CancellationToken shutdownToken_;
};

}  // namespace corvane
