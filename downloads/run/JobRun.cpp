/*
 * Carries one download job from its plan to a closing state. runJob takes a view of the job,
 * validates the plan, picks the files to fetch and hands them to transferAll, whose workers share
 * an index, the first error and a cancellation token. Once they are joined, outcomes are tested in
 * a fixed order: shutdown, cancellation, error, pause, then verification, which finishVerified
 * turns into the end state and its events. The paused and finished states are saved before their
 * events go out, so a failed save fails the job instead of announcing them.
 */
#include "downloads/run/JobRun.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "downloads/validation/PlanValidation.hpp"
#include "downloads/verifying/VerificationPass.hpp"
#include "platform/errors/CancellationError.hpp"

namespace corvane {

namespace {

// Sets apart the one error that stops a run early: transferAll hands out no more files after it
// and lets it replace an error recorded before.
bool isPersistenceFailure(const DownloadError& error) {
    return std::holds_alternative<DownloadError::StatePersistenceFailed>(error.errorCase());
}

// The transfers of one run: at most `width` at a time, each next file started as one ends.
std::optional<DownloadError> transferAll(DownloadManager& manager, const DownloadJobID& job,
                                         const std::vector<RepoFile>& files, std::size_t width, JobControl& control,
                                         const FileTransferSeams& seams) {
    // Guards `next` and `firstError` while workers run; the read at the end needs no lock because
    // the threads are joined by then.
    std::mutex lock;
    std::size_t next = 0;
    std::optional<DownloadError> firstError;
    const CancellationToken group = manager.shutdownToken().child();
    auto takeNext = [&]() -> std::optional<std::size_t> {
        std::lock_guard guard(lock);
        // An ordinary file error does not stop the hand-out, so the remaining files are still
        // fetched; a failed save, cancellation or pause does.
        if (firstError && isPersistenceFailure(*firstError)) return std::nullopt;
        if (control.persistenceAborted() || control.cancelled() || control.paused()) return std::nullopt;
        if (next >= files.size()) return std::nullopt;
        return next++;
    };
    auto worker = [&] {
        while (auto index = takeNext()) {
            auto result = transferFile(manager, job, files[*index], group, seams);
            // A cancelled transfer is not recorded as an error; the loop asks takeNext again,
            // which decides whether work remains.
            if (!result || std::holds_alternative<DownloadError::Cancelled>(result->errorCase())) continue;
            std::lock_guard guard(lock);
            // A failed save wins over an earlier error: after a digest mismatch and then a failed
            // save, the caller gets the failed save. Cancelling the group tells the sibling
            // transfers to stop.
            if (isPersistenceFailure(*result)) {
                firstError = result;
                group.cancel();
            } else if (!firstError) {
                firstError = result;
            }
        }
    };
    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread is a worker too: width 4 starts three threads,
    // width 1 starts none.
    for (std::size_t i = 1; i < width; ++i) workers.emplace_back(worker);
    worker();
    for (auto& thread : workers) thread.join();
    return firstError;
}

// Saves the job's record; a failed save fails the job.
bool persistOrFail(DownloadManager& manager, const DownloadJobID& job) {
    // On false the job has already been failed, so callers return at once and publish nothing
    // further.
    try {
        manager.persistJob(job);
        return true;
    } catch (...) {
        manager.failJob(job, manager.persistenceFailure(std::current_exception(), job));
        return false;
    }
}

void finishVerified(DownloadManager& manager, const DownloadJobID& job, const DownloadJobView& view,
                    VerificationPassResult pass, const std::set<std::string>& verifiedBefore) {
    VerificationReport& report = pass.report;
    manager.publish(DownloadEvent{DownloadEvent::VerificationFinished{report}}, job);
    // A cancellation that arrived during verification takes precedence over the report, even a
    // clean one.
    if (view.control->cancelled()) {
        manager.finishCancellation(job, view.control->keepPartials());
        return;
    }
    const auto now = std::chrono::system_clock::now();
    // The system clock can be set back during a run, hence the floor of 0. The summary's rate then
    // becomes 0 instead of a division by zero; 1000 bytes in 4 seconds give 250.
    const double wallSeconds = std::max(0.0, std::chrono::duration<double>(now - view.startedAt).count());
    const auto counters = view.counters->read();
    const auto progress = manager.progress(job);
    const std::uint64_t bytesWritten = progress.verifiedBytes + progress.fetchedUnverifiedBytes;
    manager.setRunState(report.isClean() ? JobState::finished : JobState::failed, job);
    if (!persistOrFail(manager, job)) return;
    std::vector<ArtifactVerifiedFile> proven;
    if (report.isClean()) {
        for (const auto& file : view.state.plan.files) {
            const auto identity = pass.verifiedIdentities.find(file.path);
            if (identity == pass.verifiedIdentities.end()) continue;
            // A proven file needs an identity from this pass, a digest checked now or listed in
            // `verifiedBefore`, and the planned size. runJob passes an empty set, so there only
            // the digests checked by this pass count.
            if (!pass.digestCheckedPaths.contains(file.path) && !verifiedBefore.contains(file.path)) continue;
            if (identity->second.sizeBytes != file.sizeBytes) continue;
            proven.push_back(
                ArtifactVerifiedFile{file.path, file.sizeBytes, file.digest, file.isPayload, identity->second});
        }
    }
    DownloadSummary summary(job, view.state.plan.model, view.state.plan.repo, view.destinationDirectory, bytesWritten,
                            counters.network, counters.wasted, wallSeconds,
                            wallSeconds > 0 ? static_cast<double>(bytesWritten) / wallSeconds : 0.0, report,
                            std::move(proven));
    if (report.isClean()) {
        manager.publish(DownloadEvent{DownloadEvent::Finished{summary}}, job);
    } else {
        std::optional<DownloadError> error;
        // One error stands for the whole report: a wrong digest outranks a wrong size, which
        // outranks other paths to refetch, and only the first path of the chosen list is named.
        if (!report.wrongDigest.empty()) {
            error = DownloadError(DownloadError::DigestMismatchCase{report.wrongDigest.front()});
        } else if (!report.wrongSize.empty()) {
            error = DownloadError(DownloadError::SizeMismatchCase{report.wrongSize.front()});
        } else {
            const auto paths = report.pathsToRefetch();
            error = DownloadError(DownloadError::Interrupted{paths.empty() ? std::string() : paths.front(), 0,
                                                             "verification did not pass"});
        }
        manager.publish(DownloadEvent{DownloadEvent::Failed{*error, manager.progress(job)}}, job);
    }
    manager.releaseDestination(job);
}

}  // namespace

void runJob(DownloadManager& manager, const DownloadJobID& job, const std::optional<std::set<std::string>>& only,
            const FileTransferSeams& seams) {
    auto found = manager.jobView(job);
    if (!found) return;
    // This view dates from before the transfers; later progress is asked from the manager again.
    const DownloadJobView view = std::move(*found);
    try {
        // Validation comes before any transfer, so a rejected plan fails the job with nothing
        // fetched.
        validateDownloadPlan(view.state.plan, view.destinationDirectory, view.artifactRoot, view.artifactRootIdentity);
    } catch (const DownloadError& error) {
        manager.failJob(job, error);
        return;
    } catch (const std::exception& error) {
        manager.failJob(job,
                        DownloadError(DownloadError::DestinationNotWritable{view.destinationDirectory, error.what()}));
        return;
    }

    std::vector<RepoFile> files;
    for (const auto& file : view.state.plan.files) {
        if (only && !only->contains(file.path)) continue;
        const auto state = view.state.fileStates.find(file.path);
        if (state != view.state.fileStates.end()) {
            const auto kind = state->second.kind();
            // Files already fetched or verified are left out even when `only` names them; the
            // verification pass still covers the job.
            if (kind == "fetched" || kind == "verified") continue;
        }
        files.push_back(file);
    }
    // Equal sizes fall back to the path, so the order does not depend on the plan's: b (10), a
    // (10), c (5) become c, a, b.
    std::stable_sort(files.begin(), files.end(), [](const RepoFile& a, const RepoFile& b) {
        return a.sizeBytes != b.sizeBytes ? a.sizeBytes < b.sizeBytes : a.path < b.path;
    });
    // The clamp runs on the signed value before the cast; -3 becomes 1, where a direct cast would
    // give a huge width.
    const auto maximum = static_cast<std::size_t>(std::max<std::int64_t>(1, view.state.options.maximumConcurrentFiles));
    // Two files with a maximum of 4 give width 2. With no files the width is 1, the single worker
    // finds nothing, and the run goes on to verification.
    const std::size_t width = std::max<std::size_t>(1, std::min(files.size(), maximum));
    JobControl& control = *view.control;
    const auto firstError = transferAll(manager, job, files, width, control, seams);
    // Quit: the part files stay as they are for the next launch to resume.
    if (manager.isShuttingDown()) return;

    // Tested before `firstError`, so a cancelled job ends as cancelled even if a file failed; an
    // error in turn outranks a pause.
    if (control.cancelled()) {
        manager.finishCancellation(job, control.keepPartials());
        return;
    }
    if (firstError) {
        manager.failJob(job, *firstError);
        return;
    }
    if (control.paused()) {
        manager.setRunState(JobState::paused, job);
        if (!persistOrFail(manager, job)) return;
        // Access goes before the event: whoever hears "paused" finds the job holding nothing.
        manager.releaseDestination(job);
        manager.publish(DownloadEvent{DownloadEvent::Paused{manager.progress(job)}}, job);
        return;
    }

    manager.setRunState(JobState::verifying, job);
    if (!persistOrFail(manager, job)) return;
    // Files proven at their transfer count only while they are still the object that was hashed;
    // every other file is hashed now, payload or not.
    std::set<std::string> verifiedBefore;
    std::map<std::string, ArtifactFilesystemIdentity> proven;
    // The view is fetched anew because the transfers have changed file states since the first one.
    if (auto current = manager.jobView(job)) {
        for (const auto& [path, state] : current->state.fileStates) {
            if (const auto* verified = std::get_if<FileState::Verified>(&state.value)) {
                verifiedBefore.insert(path);
                if (verified->identity) proven[path] = *verified->identity;
            }
        }
    }
    try {
        auto pass = verificationPass(manager, job, VerificationDepth::digestEverything, manager.shutdownToken().child(),
                                     proven);
        pass.report.depth = VerificationDepth::digestPayload;
        // Only identities this pass proved or confirmed count for the summary.
        finishVerified(manager, job, view, std::move(pass), {});
    } catch (const DownloadError& error) {
        // Cancelled counts as the job's cancellation only if its control says so; otherwise it is
        // a failure like the rest.
        if (std::holds_alternative<DownloadError::Cancelled>(error.errorCase()) && control.cancelled()) {
            manager.finishCancellation(job, control.keepPartials());
        } else {
            manager.failJob(job, error);
        }
    } catch (const CancellationError&) {
        if (control.cancelled()) {
            manager.finishCancellation(job, control.keepPartials());
        } else {
            manager.failJob(job, DownloadError(DownloadError::Interrupted{view.destinationDirectory, 0,
                                                                          "verification task was cancelled"}));
        }
    } catch (const std::exception& error) {
        manager.failJob(job, DownloadError(DownloadError::Interrupted{
                                 view.destinationDirectory, 0, std::string("verification failed: ") + error.what()}));
    }
}

// The closure keeps its own copy of `seams`, so it stays usable after the argument is gone.
DownloadJobRun jobRun(FileTransferSeams seams) {
    return [seams](DownloadManager& manager, const DownloadJobID& job,
                   const std::optional<std::set<std::string>>& only) { runJob(manager, job, only, seams); };
}

}  // namespace corvane
