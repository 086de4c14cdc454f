/*
 * Holds the job table, the worker threads and the event path that the manager's other operations
 * build on. An operation changes a record under lock_, then startWorker runs the job on its own
 * thread, and that run comes back through jobView, setRunState, publish and failJob. Three mutexes
 * split the state: lock_ for jobs, terminalLock_ for the terminal counts, workersLock_ for the
 * threads. The shutdown flag is read throughout, so a late worker leaves records and events as
 * they were.
 */
#include "downloads/manager/DownloadManager.hpp"

#include <algorithm>
#include <utility>

#include "downloads/run/JobRun.hpp"
#include "downloads/validation/JobPathResolution.hpp"
#include "downloads/verifying/VerificationPass.hpp"

namespace corvane {

DownloadManager::DownloadManager(DownloadManagerServices services)
    : services_(std::move(services)), hub_(DownloadEventHub::make()) {
    if (!services_.run) services_.run = jobRun();
    if (!services_.verify) {
        services_.verify = [](DownloadManager& manager, const DownloadJobID& job, VerificationDepth depth) {
            return verificationPass(manager, job, depth, CancellationToken()).report;
        };
    }
}

DownloadManager::~DownloadManager() { shutdown(); }

void DownloadManager::shutdown() {
    // The flag is set before the list is taken under workersLock_, and startWorker checks it under
    // that same lock. A new worker is therefore either in the list joined here or never started.
    shuttingDown_.store(true);
    shutdownToken_.cancel();
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(workersLock_);
        // Joining happens on a local list with workersLock_ free, so a thread that is inside
        // startWorker can finish instead of blocking the join. A second call, such as the
        // destructor's after an explicit shutdown, finds the list empty.
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        if (worker.joinable()) worker.join();
    }
}

void DownloadManager::refuseAfterShutdown() const {
    if (isShuttingDown()) throw DownloadError(DownloadError::Cancelled{});
}

const CaseSensitivityProbe& DownloadManager::caseProbe() const {
    return services_.caseProbe ? *services_.caseProbe : systemCaseSensitivityProbe();
}

ValidatedPlan DownloadManager::validate(const DownloadPlan& plan, const std::string& destination,
                                        const std::optional<std::string>& root,
                                        const std::optional<ArtifactRootIdentity>& identity) const {
    return validateDownloadPlan(plan, destination, root, identity, caseProbe());
}

void DownloadManager::startWorker(const DownloadJobID& id, std::optional<std::set<std::string>> only) {
    std::lock_guard guard(workersLock_);
    // A shutdown that has taken the list of workers joins none started after it.
    if (isShuttingDown()) return;
    workers_.emplace_back([this, id, only = std::move(only)] {
        // Shutdown may begin between the creation of the thread and its first instruction, so the
        // flag is read again here.
        if (isShuttingDown() || !services_.run) return;
        try {
            services_.run(*this, id, only);
        } catch (const DownloadError& error) {
            // An exception leaving a thread's function would end the process, so failures are
            // turned into a failed job. During shutdown they are dropped, which keeps the record
            // as last saved.
            if (!isShuttingDown()) failJob(id, error);
        } catch (const std::exception& error) {
            if (!isShuttingDown()) {
                // The view is a copy and lock_ is free again when failJob runs. A job no longer in
                // the table gives an empty path.
                const auto view = jobView(id);
                failJob(id, DownloadError(DownloadError::Interrupted{view ? view->state.destinationPath : std::string(),
                                                                     0, error.what()}));
            }
        }
    });
}

DownloadManager::Job DownloadManager::newJob(DownloadJobState state, JobState runState, DownloadDestination destination,
                                             std::string artifactRoot, const ArtifactRootIdentity& identity,
                                             SystemTime startedAt) {
    Job job;
    job.state = std::move(state);
    job.runState = runState;
    job.destination = std::move(destination);
    job.artifactRoot = std::move(artifactRoot);
    job.artifactRootIdentity = identity;
    // Counters and control are shared pointers: copies of the Job and the views given to runs all
    // point at the same objects, so a run's byte counts show up in progress without copying back.
    job.counters = std::make_shared<JobCounters>();
    job.control = std::make_shared<JobControl>();
    job.startedAt = startedAt;
    job.rate.lastSampleAt = std::chrono::steady_clock::now();
    return job;
}

void DownloadManager::saveRecord(const DownloadJobState& state) const {
    try {
        services_.stateStore->save(state);
    } catch (const std::exception& error) {
        // Whatever standard exception the store throws, callers see one error type carrying the
        // job and the store's message.
        throw DownloadError(DownloadError::StatePersistenceFailed{state.job, error.what()});
    }
}

AsyncStream<DownloadEvent> DownloadManager::events(const DownloadJobID& job) { return hub_->subscribe(job); }

void DownloadManager::publish(const DownloadEvent& event, const DownloadJobID& job) {
    if (isShuttingDown()) return;
    publishToHub(event, job);
}

void DownloadManager::publishToHub(const DownloadEvent& event, const DownloadJobID& job) {
    if (event.isTerminal()) {
        std::lock_guard guard(terminalLock_);
        // Counted before the hub sees the event, so a subscriber reacting to it already finds the
        // count raised. The first terminal event takes a missing entry from 0 to 1.
        ++terminalEvents_[job];
    }
    hub_->publish(event, job);
}

// Called before a job runs again, as repair does with lock_ held; terminalLock_ is therefore taken
// inside lock_, and code holding terminalLock_ must not take lock_.
void DownloadManager::resetEvents(const DownloadJobID& job) {
    {
        std::lock_guard guard(terminalLock_);
        terminalEvents_.erase(job);
    }
    hub_->reset(job);
}

std::size_t DownloadManager::terminalEventsOfRun(const DownloadJobID& job) const {
    std::lock_guard guard(terminalLock_);
    const auto found = terminalEvents_.find(job);
    return found == terminalEvents_.end() ? 0 : found->second;
}

DownloadJobSummary DownloadManager::summaryLocked(const DownloadJobID& id, const Job& job) const {
    return DownloadJobSummary{id, job.state.plan.model, job.runState, progressLocked(id)};
}

std::vector<DownloadJobSummary> DownloadManager::jobs() {
    Lock lock(lock_);
    std::vector<DownloadJobSummary> summaries;
    for (const auto& [id, job] : jobs_) summaries.push_back(summaryLocked(id, job));
    // Sorting by the id's text fixes the order for callers whatever ordering the map's key uses.
    std::sort(summaries.begin(), summaries.end(),
              [](const DownloadJobSummary& a, const DownloadJobSummary& b) { return a.job.text() < b.job.text(); });
    return summaries;
}

std::optional<DownloadJobView> DownloadManager::jobView(const DownloadJobID& id) {
    Lock lock(lock_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return std::nullopt;
    const Job& job = found->second;
    // The state is a snapshot that later changes to the table do not reach, while counters and
    // control stay live.
    return DownloadJobView{
        job.state,   job.runState, job.destination.directory, job.artifactRoot, job.artifactRootIdentity, job.counters,
        job.control, job.startedAt};
}

void DownloadManager::setRunState(JobState state, const DownloadJobID& id) {
    if (isShuttingDown()) return;
    // Changes the table only; the stored record keeps its content until the job is persisted. An
    // unknown id is ignored.
    Lock lock(lock_);
    if (const auto found = jobs_.find(id); found != jobs_.end()) found->second.runState = state;
}

DownloadProgress DownloadManager::progressLocked(const DownloadJobID& id) const {
    const auto found = jobs_.find(id);
    const SystemTime now = std::chrono::system_clock::now();
    if (found == jobs_.end()) return unknownJobProgress(id, now);
    const Job& job = found->second;
    return fillProgress(id, job.state.plan, job.state.fileStates, job.counters->read(), job.rate, job.startedAt, now);
}

DownloadProgress DownloadManager::progress(const DownloadJobID& id) {
    Lock lock(lock_);
    return progressLocked(id);
}

void DownloadManager::sampleRate(const DownloadJobID& id) {
    Lock lock(lock_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    // The qualifier is needed because the member of the same name hides the free function. The
    // steady clock keeps a change of the system time from distorting the rate.
    corvane::sampleRate(found->second.rate, found->second.counters->read().network, std::chrono::steady_clock::now());
}

ArtifactPaths DownloadManager::resolveArtifactPaths(const std::string& path, const DownloadJobID& id) {
    Lock lock(lock_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) throw DownloadError(DownloadError::UnknownJob{id});
    const Job& job = found->second;
    return corvane::resolveArtifactPaths(path, job.destination.directory, job.artifactRoot, job.artifactRootIdentity);
}

VerificationReport DownloadManager::verify(const DownloadJobID& job, VerificationDepth depth) {
    refuseAfterShutdown();
    {
        Lock lock(lock_);
        // Only the existence check is locked. Hashing can take long, and a verification that calls
        // back into jobView would deadlock if lock_ were still held, since the mutex is not
        // recursive.
        if (!jobs_.contains(job)) throw DownloadError(DownloadError::UnknownJob{job});
    }
    if (!services_.verify) throw std::runtime_error("verifying a job is not available in this build");
    return services_.verify(*this, job, depth);
}

}  // namespace corvane
