// The manager's job bookkeeping: file states, persisting, regaining and releasing the destination,
// failing a job and finishing a cancellation.
#include <utility>

#include "downloads/anchored/Refusals.hpp"
#include "downloads/manager/DownloadManager.hpp"
#include "downloads/preflight/DiskScan.hpp"
#include "hub/plans/DownloadPlan.hpp"

namespace corvane {

// Changes the state in memory only; it reaches the store with a later persistJobLocked. An unknown
// job or a shutdown is ignored silently, while a path not yet recorded gains an entry.
void DownloadManager::setFileState(const FileState& state, const std::string& path, const DownloadJobID& id) {
    if (isShuttingDown()) return;
    Lock lock(lock_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    found->second.state.fileStates[path] = state;
    found->second.state.updatedAt = std::chrono::system_clock::now();
}

// The caller must hold the lock. Throws Cancelled once shutdown has begun, so nothing is saved
// from then on through this method.
void DownloadManager::persistJobLocked(const DownloadJobID& id) {
    if (isShuttingDown()) throw DownloadError(DownloadError::Cancelled{});
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) throw DownloadError(DownloadError::UnknownJob{id});
    Job& job = found->second;
    // The run state is kept twice, and Job::runState is the one that callers change. Without this
    // copy, a job just marked failed would be saved with its earlier state.
    job.state.runState = job.runState;
    job.state.updatedAt = std::chrono::system_clock::now();
    try {
        services_.stateStore->save(job.state);
    } catch (const std::exception& error) {
        throw DownloadError(DownloadError::StatePersistenceFailed{id, error.what()});
    }
}

void DownloadManager::persistJob(const DownloadJobID& id) {
    Lock lock(lock_);
    persistJobLocked(id);
}

// Turns a caught exception into a DownloadError by rethrowing it, so the pointer must not be null.
// An existing DownloadError passes through with its kind intact, including the Cancelled that
// persistJobLocked throws at shutdown.
DownloadError DownloadManager::persistenceFailureLocked(std::exception_ptr error, const DownloadJobID& id) const {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& downloadError) {
        return downloadError;
    } catch (const std::exception& other) {
        return DownloadError(DownloadError::StatePersistenceFailed{id, other.what()});
    } catch (...) {
        return DownloadError(DownloadError::StatePersistenceFailed{id, "unknown error"});
    }
}

DownloadError DownloadManager::persistenceFailure(std::exception_ptr error, const DownloadJobID& id) {
    return persistenceFailureLocked(std::move(error), id);
}

// Opens a scope from the saved bookmark and returns it with the bookmark data that came back from
// the opening. The job is left unchanged; storing both is up to the caller, which then owns the
// release of the scope.
std::pair<std::shared_ptr<StorageScope>, std::vector<std::uint8_t>> DownloadManager::reopenDestinationLocked(
    const Job& job) {
    if (!job.state.destinationBookmark) {
        throw StorageError(StorageError::BookmarkDataUnresolvable{"job " + job.state.job.text() +
                                                                  " has no saved destination bookmark"});
    }
    auto resolved = services_.storage->openScopeForBookmarkData(*job.state.destinationBookmark);
    const auto& scope = resolved.scope;
    try {
        if (scope->isReleased()) throw DownloadError(DownloadError::ScopeLost{scope->url()});
        const std::string registered = standardisedPath(job.state.destinationPath);
        const std::string current = standardisedPath(scope->url());
        // Both sides are standardised first, so "/d/" and "/d" count as the same destination. A
        // bookmark that now leads elsewhere is refused even if that folder is usable.
        if (registered != current) {
            refuseOption("downloadDestination.bookmark", current,
                         "the destination path registered for this job (" + registered + ")");
        }
        // The recorded root and identity are passed in so that the reopened folder is held against
        // what the job registered. The result is unused; refusal comes as an exception, which the
        // handler below answers by releasing the scope.
        validate(job.state.plan, scope->url(), job.artifactRoot, job.artifactRootIdentity);
    } catch (...) {
        scope->release();
        throw;
    }
    return {resolved.scope, std::move(resolved.bookmarkData)};
}

std::shared_ptr<StorageScope> DownloadManager::reacquireDestinationLocked(const DownloadJobID& id) {
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) throw DownloadError(DownloadError::UnknownJob{id});
    // A null result means the job's present scope is still open, not that reopening failed;
    // failures are thrown.
    if (found->second.destination.scope && !found->second.destination.scope->isReleased()) return nullptr;
    auto [scope, bookmark] = reopenDestinationLocked(found->second);
    // The copy must be taken before the first change, because persistOrRollBackLocked puts it back
    // whole if saving fails.
    const Job previous = found->second;
    Job& job = found->second;
    job.destination = DownloadDestination{scope->url(), scope};
    job.state.destinationPath = standardisedPath(scope->url());
    job.state.destinationBookmark = std::move(bookmark);
    job.state.updatedAt = std::chrono::system_clock::now();
    persistOrRollBackLocked(id, previous, scope);
    return scope;
}

void DownloadManager::persistOrRollBackLocked(const DownloadJobID& id, const Job& previous,
                                              const std::shared_ptr<StorageScope>& scope) {
    try {
        persistJobLocked(id);
    } catch (...) {
        // The restored job refers to its earlier destination again, so the newly opened scope has
        // no remaining use there and is released. The error is then thrown in DownloadError form.
        jobs_[id] = previous;
        scope->release();
        throw persistenceFailureLocked(std::current_exception(), id);
    }
}

std::shared_ptr<StorageScope> DownloadManager::reacquireDestination(const DownloadJobID& id) {
    Lock lock(lock_);
    return reacquireDestinationLocked(id);
}

// The released scope stays attached to the job, which is why reacquireDestinationLocked asks
// isReleased() instead of testing for null alone.
void DownloadManager::releaseDestinationLocked(const DownloadJobID& id) {
    const auto found = jobs_.find(id);
    if (found != jobs_.end() && found->second.destination.scope) found->second.destination.scope->release();
}

void DownloadManager::releaseDestination(const DownloadJobID& id) {
    Lock lock(lock_);
    releaseDestinationLocked(id);
}

// Returns the error that was actually reported, which callers should pass on instead of the one
// they gave. During shutdown the job is neither marked, saved nor announced.
DownloadError DownloadManager::failJobLocked(const DownloadJobID& id, const DownloadError& error) {
    if (isShuttingDown()) return error;
    if (const auto found = jobs_.find(id); found != jobs_.end()) found->second.runState = JobState::failed;
    DownloadError reported = error;
    try {
        persistJobLocked(id);
    } catch (...) {
        // A failed save takes the place of the original error in both the event and the result.
        // The job still counts as failed in memory.
        reported = persistenceFailureLocked(std::current_exception(), id);
    }
    publishToHub(DownloadEvent{DownloadEvent::Failed{reported, progressLocked(id)}}, id);
    releaseDestinationLocked(id);
    return reported;
}

DownloadError DownloadManager::failJob(const DownloadJobID& id, const DownloadError& error) {
    Lock lock(lock_);
    return failJobLocked(id, error);
}

// Returns nothing on success and the error otherwise; cancel() turns that error into an exception.
// With keepPartials the destination is not reopened and the job is saved once; without it there is
// a second save after the part files are gone.
std::optional<DownloadError> DownloadManager::finishCancellationLocked(const DownloadJobID& id, bool keepPartials) {
    if (isShuttingDown()) return DownloadError(DownloadError::Cancelled{});
    if (!jobs_.contains(id)) return DownloadError(DownloadError::UnknownJob{id});
    if (!keepPartials) {
        try {
            // Deleting part files needs an open destination, and the job may have lost its scope
            // by now. This comes first so that a failure leaves both the cancelled state and the
            // deletions undone.
            reacquireDestinationLocked(id);
        } catch (const DownloadError& error) {
            return failJobLocked(id, error);
        } catch (const std::exception& error) {
            const auto found = jobs_.find(id);
            const std::string path = found == jobs_.end() ? std::string() : found->second.state.destinationPath;
            return failJobLocked(
                id, DownloadError(DownloadError::Interrupted{
                        path, 0,
                        std::string("could not reopen the destination to discard partial files: ") + error.what()}));
        }
    }
    if (const auto found = jobs_.find(id); found != jobs_.end()) {
        found->second.runState = JobState::cancelled;
        try {
            // The cancelled state is saved before any part file is removed, so a failed save
            // leaves the partial data on disk.
            persistJobLocked(id);
        } catch (...) {
            return failJobLocked(id, persistenceFailureLocked(std::current_exception(), id));
        }
    }
    if (!keepPartials && jobs_.contains(id)) {
        Job& job = jobs_.at(id);
        const auto directory = job.destination.directory;
        try {
            for (const auto& file : job.state.plan.files) {
                try {
                    // Parents are not created, so a missing folder raises AnchoredPathError: there
                    // is no part file below it. The catch sits inside the loop so that the
                    // remaining files are still handled.
                    withAnchoredParent(
                        file.path + std::string(partFileSuffix), job.artifactRoot, job.artifactRootIdentity, false,
                        [](const AnchoredParent& parent) { removeArtifactLeaf(parent, true, std::nullopt); });
                } catch (const AnchoredPathError&) {}
            }
            validate(job.state.plan, directory, job.artifactRoot, job.artifactRootIdentity);
            // Recomputed after the deletions, since the earlier states may describe part files
            // that no longer exist.
            job.state.fileStates =
                fileStatesOnDisk(job.state.plan, job.artifactRoot, job.artifactRootIdentity, job.state.fileStates);
            job.state.updatedAt = std::chrono::system_clock::now();
            persistJobLocked(id);
        } catch (const DownloadError& error) {
            // A job already recorded as cancelled ends up failed if the discarding does not
            // complete.
            return failJobLocked(id, error);
        } catch (const std::exception& error) {
            return failJobLocked(id, notWritable(directory, error.what()));
        }
    }
    // Announced after the saves have succeeded, and before the destination is released.
    publishToHub(DownloadEvent{DownloadEvent::Cancelled{progressLocked(id)}}, id);
    releaseDestinationLocked(id);
    return std::nullopt;
}

std::optional<DownloadError> DownloadManager::finishCancellation(const DownloadJobID& id, bool keepPartials) {
    Lock lock(lock_);
    return finishCancellationLocked(id, keepPartials);
}

}  // namespace corvane
