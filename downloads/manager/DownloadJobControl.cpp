// Starting, pausing, resuming and cancelling jobs. Each runs under the manager's lock from its
// first check to its last change; a scope handed in is released on every refusal.
#include <filesystem>
#include <system_error>

#include "downloads/anchored/Refusals.hpp"
#include "downloads/manager/DownloadManager.hpp"
#include "downloads/preflight/DiskScan.hpp"

namespace corvane {

// Compares directory identity, not path text, so two routes to one folder count as the same root.
// Paused jobs do not hold their folder, which is why resume() has to ask again. The caller must
// hold the lock while the jobs are scanned.
void DownloadManager::refuseSharedRoot(const ArtifactRootIdentity& identity, const std::string& root,
                                       const std::optional<DownloadJobID>& except) const {
    for (const auto& [id, job] : jobs_) {
        if (except && id == *except) continue;
        const bool active = job.runState == JobState::running || job.runState == JobState::verifying;
        if (active && job.artifactRootIdentity == identity) {
            refuseOption("downloadDestination.root", root, "a folder no other running job writes");
        }
    }
}

// Publishes its first events under a new id before the job is in `jobs_`, so a refused start can
// have announced a plan without leaving a job behind. The checks are repeated because the disk can
// change between steps.
DownloadJobID DownloadManager::start(const DownloadPlan& plan, const DownloadDestination& destination,
                                     const DownloadOptions& options) {
    try {
        refuseAfterShutdown();
        Lock lock(lock_);
        validateDownloadOptions(options);
        // There is no earlier root to compare with yet; the root and identity found here become
        // the reference for the later calls.
        const ValidatedPlan first = validate(plan, destination.directory, std::nullopt, std::nullopt);
        const DownloadJobID id = DownloadJobID::random();
        publishToHub(DownloadEvent{DownloadEvent::Planned{plan}}, id);
        const DownloadPreflight preflight = preflightDestination(plan, destination.directory, options, first);
        publishToHub(DownloadEvent{DownloadEvent::Preflight{preflight}}, id);
        // The event has already carried the whole preflight result, while the caller receives just
        // the first refusal as an exception.
        if (!preflight.refusals.empty()) throw preflight.refusals.front();
        if (services_.afterFirstStartCheck) services_.afterFirstStartCheck();
        validate(plan, destination.directory, first.physicalRoot, first.rootIdentity);
        std::error_code error;
        // An existing folder is not an error for create_directories.
        std::filesystem::create_directories(first.lexicalRoot, error);
        if (error)
            throw std::filesystem::filesystem_error("could not create the destination folder", first.lexicalRoot,
                                                    error);
        // Validates again after creation because launchJob needs a root identity, and the first
        // pass may have had no folder to take one from.
        const ValidatedPlan third = validate(plan, destination.directory, first.physicalRoot, first.rootIdentity);
        launchJob(id, plan, destination, options, third);
        return id;
    } catch (...) {
        if (destination.scope) destination.scope->release();
        throw;
    }
}

// Does everything that can refuse the job before storing it in `jobs_`, so a failure up to the
// save leaves no half-started entry. The caller holds the lock and releases the scope if this
// throws.
void DownloadManager::launchJob(const DownloadJobID& id, const DownloadPlan& plan,
                                const DownloadDestination& destination, const DownloadOptions& options,
                                const ValidatedPlan& validated) {
    if (!validated.rootIdentity) {
        refuseOption("downloadDestination.root", validated.physicalRoot, "an existing artifact directory");
    }
    const ArtifactRootIdentity identity = *validated.rootIdentity;
    refuseSharedRoot(identity, validated.physicalRoot, std::nullopt);
    const SystemTime now = std::chrono::system_clock::now();
    auto bookmark = services_.storage->makeBookmarkData(destinationFolderPath(destination.directory));
    // Making the bookmark and scanning the files both take time, so the root is validated before
    // the scan and once more before the record is saved.
    const ValidatedPlan launch = validate(plan, destination.directory, validated.physicalRoot, identity);

    DownloadJobState state;
    state.job = id;
    state.plan = plan;
    state.destinationPath = destinationFolderPath(destination.directory);
    state.destinationBookmark = std::move(bookmark);
    state.artifactRootPath = validated.physicalRoot;
    state.artifactRootDevice = identity.device;
    state.artifactRootInode = identity.inode;
    state.options = options;
    state.fileStates = fileStatesOnDisk(plan, launch.physicalRoot, identity);
    state.runState = JobState::running;
    state.createdAt = now;
    state.updatedAt = now;

    validate(plan, destination.directory, validated.physicalRoot, identity);
    // Saved first, so that a job entered in memory and given a worker already has a stored record.
    // `state` is moved from on the next line and must not be read after that.
    saveRecord(state);
    Job job = newJob(std::move(state), JobState::running, destination, validated.physicalRoot, identity, now);
    jobs_[id] = std::move(job);
    // The worker is given just the id, so the job has to be in `jobs_` already.
    startWorker(id, std::nullopt);
}

// Sets a request on the job's control and leaves `runState` as it is. A resume() that arrives
// while the job still counts as running is refused with JobNotPaused. In other states, verifying
// included, the call does nothing.
void DownloadManager::pause(const DownloadJobID& id) {
    refuseAfterShutdown();
    Lock lock(lock_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) throw DownloadError(DownloadError::UnknownJob{id});
    if (found->second.runState == JobState::running) found->second.control->setPaused(true);
}

void DownloadManager::resume(const DownloadJobID& id, std::shared_ptr<StorageScope> passed) {
    try {
        // This check runs before the lock is taken and has its own handler, because the passed
        // scope must be released on this exit too.
        refuseAfterShutdown();
    } catch (...) {
        if (passed) passed->release();
        throw;
    }
    Lock lock(lock_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) {
        if (passed) passed->release();
        throw DownloadError(DownloadError::UnknownJob{id});
    }
    Job& job = found->second;
    if (job.runState != JobState::paused) {
        if (passed) passed->release();
        throw DownloadError(DownloadError::JobNotPaused{id});
    }

    std::shared_ptr<StorageScope> scope;
    std::vector<std::uint8_t> bookmark;
    // A passed scope takes precedence and gets a new bookmark; without one, the saved bookmark is
    // opened. Both branches end with a scope that this method must either give to the job or
    // release.
    if (passed) {
        try {
            bookmark = services_.storage->makeBookmarkData(passed->url());
        } catch (...) {
            passed->release();
            throw;
        }
        scope = passed;
    } else if (job.state.destinationBookmark) {
        auto resolved = services_.storage->openScopeForBookmarkData(*job.state.destinationBookmark);
        scope = resolved.scope;
        bookmark = std::move(resolved.bookmarkData);
    } else {
        throw StorageError(
            StorageError::BookmarkDataUnresolvable{"job " + id.text() + " has no saved destination bookmark"});
    }

    // Changes are collected in a copy, so a refusal or a failed save leaves the paused job as it
    // was and it can be resumed again.
    DownloadJobState next = job.state;
    try {
        if (scope->isReleased()) throw DownloadError(DownloadError::ScopeLost{scope->url()});
        const std::string current = standardisedPath(scope->url());
        // A scope for another folder is refused even when it is open: the job continues only at
        // its registered destination path.
        if (current != standardisedPath(job.state.destinationPath)) {
            throw DownloadError(DownloadError::ScopeLost{current});
        }
        const ValidatedPlan validated =
            validate(job.state.plan, scope->url(), job.artifactRoot, job.artifactRootIdentity);
        // Another job may have started in this folder during the pause. The job's own id is
        // excluded from the comparison.
        refuseSharedRoot(job.artifactRootIdentity, job.artifactRoot, id);
        next.destinationPath = current;
        next.destinationBookmark = bookmark;
        next.artifactRootPath = job.artifactRoot;
        next.artifactRootDevice = job.artifactRootIdentity.device;
        next.artifactRootInode = job.artifactRootIdentity.inode;
        // Unlike a first start, the scan also receives the earlier file states.
        next.fileStates =
            fileStatesOnDisk(job.state.plan, validated.physicalRoot, job.artifactRootIdentity, job.state.fileStates);
        next.runState = JobState::running;
        next.updatedAt = std::chrono::system_clock::now();
        saveRecord(next);
    } catch (...) {
        scope->release();
        throw;
    }

    // The caller may pass the very scope the job already holds; without the comparison, the one
    // about to be used would be released.
    if (job.destination.scope && job.destination.scope != scope) job.destination.scope->release();
    job.destination = DownloadDestination{scope->url(), scope};
    // Cleared before the worker starts, as the request from pause() would otherwise still be set
    // on the control.
    job.control->setPaused(false);
    job.runState = JobState::running;
    job.state = std::move(next);
    resetEvents(id);
    startWorker(id, std::nullopt);
    publishToHub(DownloadEvent{DownloadEvent::Resumed{progressLocked(id)}}, id);
}

// Cancelling a job that has finished, failed or been cancelled is a quiet no-op, so repeated calls
// do no harm. An unknown id still throws.
void DownloadManager::cancel(const DownloadJobID& id, bool keepPartials) {
    refuseAfterShutdown();
    Lock lock(lock_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) throw DownloadError(DownloadError::UnknownJob{id});
    const JobState state = found->second.runState;
    if (state == JobState::finished || state == JobState::failed || state == JobState::cancelled) return;
    found->second.control->cancel(keepPartials);
    // For an active job this leaves just the request on the control, so returning does not mean
    // the job has stopped or its part files are gone. A paused job goes on to be finished here,
    // and a failure in that is thrown to the caller.
    if (state == JobState::running || state == JobState::verifying) return;
    if (auto error = finishCancellationLocked(id, keepPartials)) throw *error;
}

}  // namespace corvane
