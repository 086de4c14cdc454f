// Restoring persisted jobs after a relaunch: each record whose folder is still reachable through
// its bookmark, at its saved path and as its registered directory object, comes back stopped;
// every other record is reported with its reason and left as it is in the store. A record file
// that cannot be read at all is reported by name and moved aside.
#include <algorithm>

#include "downloads/anchored/Refusals.hpp"
#include "downloads/manager/DownloadManager.hpp"
#include "downloads/preflight/DiskScan.hpp"

namespace corvane {

// The whole pass runs under lock_, and each record has its own try block, so an exception for one
// job becomes a failure entry and the loop goes on. An exception from loadReadable is outside
// those blocks and ends the call without a report.
DownloadRestoreReport DownloadManager::restorePersistedJobs() {
    refuseAfterShutdown();
    Lock lock(lock_);
    // One bad record never blocks the rest: each is reported by name and moved aside.
    const JobRecordListing listing = services_.stateStore->loadReadable(UnreadableRecords::setAside);
    const std::vector<DownloadJobState>& records = listing.records;
    DownloadRestoreReport report;
    for (const auto& bad : listing.unreadable) {
        const std::string_view name = bad.fileName;
        // The job id is taken from the first 36 characters of the file name, the length of a UUID
        // in text form; the clamp passes a shorter name whole. A name that does not parse gives a
        // default Uuid, so several failures can carry the same id.
        const auto job = Uuid::parse(name.substr(0, std::min<std::size_t>(name.size(), 36)));
        std::string reason = bad.reason;
        reason += bad.keptAs ? "; kept as \"" + *bad.keptAs + "\"" : "; left in place";
        report.failures.push_back(
            DownloadRestoreFailure{DownloadJobID{job.value_or(Uuid{})}, "", std::move(reason), bad.fileName});
    }
    for (const auto& record : records) {
        const DownloadJobID id = record.job;
        // A job already in memory is reported as restored, but neither it nor its record is
        // touched, so calling this again does not replace a live job with a stopped copy.
        if (jobs_.contains(id)) {
            report.restoredJobs.push_back(id);
            continue;
        }
        // Declared outside the try block so that the handler can release a scope opened before the
        // failure.
        std::shared_ptr<StorageScope> scope;
        try {
            validateDownloadOptions(record.options);
            if (!record.destinationBookmark) {
                throw StorageError(
                    StorageError::BookmarkDataUnresolvable{"job " + id.text() + " has no saved destination bookmark"});
            }
            auto resolved = services_.storage->openScopeForBookmarkData(*record.destinationBookmark);
            scope = resolved.scope;
            // Both paths are standardised before they are compared, so they must differ by more
            // than spelling to be refused. A record saved for /a/models whose bookmark now leads
            // to /b/models fails here.
            const std::string resolvedPath = standardisedPath(scope->url());
            const std::string savedPath = standardisedPath(record.destinationPath);
            if (resolvedPath != savedPath) {
                throw StorageError(
                    StorageError::BookmarkDataUnresolvable{"job " + id.text() + " recorded '" + savedPath +
                                                           "' but its bookmark resolved to '" + resolvedPath + "'"});
            }
            if (!record.artifactRootPath || !record.artifactRootDevice || !record.artifactRootInode) {
                refuseOption("downloadDestination.identity", "missing",
                             "the physical root path, device and inode saved when the job started");
            }
            const std::string root = standardisedPath(*record.artifactRootPath);
            const ArtifactRootIdentity identity{*record.artifactRootDevice, *record.artifactRootInode};
            const ValidatedPlan validated = validate(record.plan, scope->url(), root, identity);

            const JobState runState = restoredRunState(record.runState);
            // Starting from a copy keeps every saved field that is not replaced below, while the
            // record itself stays readable for the creation time and the error report.
            DownloadJobState rebuilt = record;
            rebuilt.destinationPath = resolvedPath;
            rebuilt.destinationBookmark = std::move(resolved.bookmarkData);
            rebuilt.artifactRootPath = root;
            // States are worked out again from the disk; the saved ones serve only to keep a file
            // verified. A 100-byte file saved as verified, but now present only as a 40-byte part
            // file, comes back as partial with 40 bytes.
            rebuilt.fileStates = fileStatesOnDisk(record.plan, validated.physicalRoot, identity, record.fileStates);
            rebuilt.runState = runState;
            rebuilt.updatedAt = std::chrono::system_clock::now();
            // Saving comes before the job enters jobs_, so a failed save leaves no job in memory
            // that the report calls failed.
            saveRecord(rebuilt);
            Job job = newJob(std::move(rebuilt), runState, DownloadDestination{scope->url(), nullptr},
                             validated.physicalRoot, identity, record.createdAt);
            // Paused before it is put in jobs_, so the job is never in the map in an unpaused
            // state.
            job.control->setPaused(true);
            jobs_[id] = std::move(job);

            // The progress is looked up by id, so the job must already be in jobs_, and lock_ is
            // still held from the top of the method.
            const DownloadProgress progress = progressLocked(id);
            if (runState == JobState::failed) {
                publishToHub(DownloadEvent{DownloadEvent::Failed{
                                 DownloadError(DownloadError::Interrupted{resolvedPath, 0,
                                                                          "restored persisted job was already failed"}),
                                 progress}},
                             id);
            } else if (runState == JobState::cancelled) {
                publishToHub(DownloadEvent{DownloadEvent::Cancelled{progress}}, id);
            } else {
                publishToHub(DownloadEvent{DownloadEvent::Paused{progress}}, id);
            }
            report.restoredJobs.push_back(id);
            scope->release();
        } catch (const std::exception& error) {
            // The scope is still null when the failure came before the bookmark was opened, for
            // example from invalid options.
            if (scope) scope->release();
            report.failures.push_back(DownloadRestoreFailure{id, record.destinationPath, error.what()});
        }
    }
    std::sort(report.restoredJobs.begin(), report.restoredJobs.end(),
              [](const DownloadJobID& a, const DownloadJobID& b) { return a.text() < b.text(); });
    // Stable because unreadable files without a parsable id share the default one; those entries
    // keep the order in which they were listed.
    std::stable_sort(
        report.failures.begin(), report.failures.end(),
        [](const DownloadRestoreFailure& a, const DownloadRestoreFailure& b) { return a.job.text() < b.job.text(); });
    return report;
}

}  // namespace corvane
