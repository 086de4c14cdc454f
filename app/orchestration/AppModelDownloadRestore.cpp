// The state object's restore of saved download jobs: the driver that runs it once (later callers
// join), one restore that lists the saved records before and after the manager's restore, asks for
// its summaries and cross-checks all four before anything becomes live, and the adoption of
// restored jobs, now or when the catalog learns their model.
#include <algorithm>
#include <set>

#include "app/orchestration/RestoreCrossCheck.hpp"
#include "app/state/AppModel.hpp"
#include "platform/errors/FailureDescription.hpp"

namespace corvane {

namespace {

// The issues of jobs with findings, ordered by the job's text.
std::vector<DownloadRecoveryIssue> restoreFindingIssues(const RestoreCrossCheck& check,
                                                        const DownloadJobRecords& before,
                                                        const DownloadJobRecords& after) {
    std::vector<DownloadRecoveryIssue> issues;
    // Findings are keyed by job, so each job yields one issue however many findings it has.
    for (const auto& [job, findings] : check.findings)
        issues.push_back(recoveryIssue(findings, job, before, after, check.firstFailures));
    std::stable_sort(issues.begin(), issues.end(), [](const DownloadRecoveryIssue& a, const DownloadRecoveryIssue& b) {
        return a.job.text() < b.job.text();
    });
    return issues;
}

// What a restore is working on between its awaits.
struct DownloadRestoreRun {
    // The two record lists frame the manager's restore: before is read ahead of it and after once
    // it has returned, so the cross-check can tell what the restore changed or lost.
    DownloadJobRecords before;
    DownloadRestoreReport report;
    DownloadJobRecords after;
    DownloadJobSummaries summaries;
};

}  // namespace

// Returns the running task, or null when there is nothing to wait for. In the null cases whenDone
// has already run on the caller's stack; otherwise it runs when the shared restore ends, whether
// that succeeded or not.
std::shared_ptr<MainTaskHandle> AppModel::restoreSavedDownloadsIfNeeded(std::function<void()> whenDone) {
    if (!restoresPersistedDownloads()) {
        isRecoveringDownloads.set(false);
        if (whenDone) whenDone();
        return nullptr;
    }
    // Set only when a restore accounted for all jobs, so after a failed one the next call starts
    // again.
    if (didCompleteDownloadRestore.get()) {
        if (whenDone) whenDone();
        return nullptr;
    }
    if (downloadRestoreTask.get()) {
        if (whenDone) downloadRestoreWaiters.push_back(std::move(whenDone));
        return downloadRestoreTask.get();
    }
    // The first caller waits in the same list as those who join later, so one completion releases
    // them all.
    if (whenDone) downloadRestoreWaiters.push_back(std::move(whenDone));
    isRecoveringDownloads.set(true);
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto task = restoreSavedDownloads([weak](bool accounted) {
        auto self = weak.lock();
        if (!self) return;
        // The handle and flags are settled before any waiter runs, so a waiter that asks for the
        // restore again sees a finished one and not the task that is just ending.
        self->downloadRestoreTask.set(nullptr);
        self->didCompleteDownloadRestore.set(accounted);
        self->isRecoveringDownloads.set(false);
        self->resolvePublishedModelsOfTransfers();
        // The list is taken out before it is walked: a waiter may call
        // restoreSavedDownloadsIfNeeded and append to it, which would invalidate the loop.
        auto waiters = std::exchange(self->downloadRestoreWaiters, {});
        for (auto& waiter : waiters) waiter();
    });
    downloadRestoreTask.set(task);
    return task;
}

std::shared_ptr<MainTaskHandle> AppModel::retryDownloadRestore(std::function<void()> whenDone) {
    // A refused retry returns null and does not call whenDone.
    if (!restoresPersistedDownloads() || isRecoveringDownloads.get()) return nullptr;
    // Without this reset the call below would take the restore as done and return at once.
    didCompleteDownloadRestore.set(false);
    return restoreSavedDownloadsIfNeeded(std::move(whenDone));
}

namespace {

// Records keyed by job; the jobs met more than once, in the order of their second appearance.
DownloadJobRecords keyedRecords(const std::vector<DownloadJobState>& records, std::vector<DownloadJobID>& repeated,
                                const std::set<DownloadJobID>& live) {
    DownloadJobRecords keyed;
    for (const auto& record : records) {
        // Jobs that already have a controller are left out, so a transfer running in this process
        // is neither restored again nor counted as a duplicate.
        if (live.contains(record.job)) continue;
        // The last record of a job wins. A job met three times enters the repeated list twice, so
        // callers that want each job once must reduce it.
        if (keyed.contains(record.job)) repeated.push_back(record.job);
        keyed.insert_or_assign(record.job, record);
    }
    return keyed;
}

std::set<DownloadJobID> liveDownloadJobs(const AppModel& state) {
    std::set<DownloadJobID> live;
    for (const auto& [job, controller] : state.downloadJobs.get()) live.insert(job);
    return live;
}

// Runs the whole restore as one coroutine. The model is held only between the awaits and locked
// anew after each, so a slow manager does not keep it alive; the manager is held by its own
// pointer. Each co_return comes after a call of completion, which the driver needs to release its
// waiters.
MainTask downloadRestoreBody(std::weak_ptr<AppModel> weak, std::function<void(bool)> completion) {
    // Every local is declared before the first await.
    std::shared_ptr<AppModel> self = weak.lock();
    std::shared_ptr<DownloadManaging> manager;
    std::shared_ptr<DownloadStateStore> store;
    DownloadRestoreRun run;
    std::vector<DownloadJobID> repeated;
    std::set<DownloadJobID> live;
    std::exception_ptr failure;
    std::vector<DownloadJobSummary> summaryList;
    std::vector<DownloadJobState> listed;
    // Captures by reference, so it reports through whatever self holds at the time; with no model
    // left, only the completion runs.
    const auto exitWith = [&](std::string sentence) {
        if (self) self->downloadServiceError.set(std::move(sentence));
        completion(false);
    };

    if (!self) {
        completion(false);
        co_return;
    }
    store = self->downloadStateStore();
    manager = self->downloadManager();
    if (!store) {
        exitWith("the persistent download state store was not configured");
        co_return;
    }
    // Errors and issues of an earlier attempt are cleared first, so what stands at the end belongs
    // to this run.
    self->downloadServiceError.set(std::nullopt);
    self->downloadRecoveryIssues.set({});
    live = liveDownloadJobs(*self);
    try {
        listed = store->loadReadable(UnreadableRecords::leaveInPlace).records;
    } catch (const std::exception& error) {
        exitWith(std::string("saved transfers could not be read: ") + error.what());
        co_return;
    }
    run.before = keyedRecords(listed, repeated, live);
    // Duplicates end the run before the manager is asked to restore, so it does not act on records
    // whose owner is unclear.
    if (!repeated.empty()) {
        // The set reduces the repeated list to one issue per job; the record shown is the last one
        // listed for it.
        std::set<DownloadJobID> duplicated(repeated.begin(), repeated.end());
        std::vector<DownloadRecoveryIssue> issues;
        for (const auto& job : duplicated) {
            const auto& record = run.before.at(job);
            issues.push_back({job, record.plan.model, record.destinationPath,
                              "more than one durable record claims this job identity"});
        }
        std::stable_sort(issues.begin(), issues.end(),
                         [](const auto& a, const auto& b) { return a.job.text() < b.job.text(); });
        self->downloadRecoveryIssues.set(std::move(issues));
        exitWith("saved transfer records contain duplicate job identities; no jobs were restored");
        co_return;
    }
    // Given up for the length of the await; from here to the next lock nothing may touch the
    // model.
    self.reset();

    try {
        run.report =
            co_await onWorker([&manager](const CancellationToken&) { return manager->restorePersistedJobs(); });
    } catch (...) {
        // Kept instead of handled here, because the model must be locked again before an error can
        // be written to it.
        failure = std::current_exception();
    }
    self = weak.lock();
    if (!self) {
        completion(false);
        co_return;
    }
    if (failure) {
        exitWith("saved transfers could not be restored: " + failureDescription(failure));
        co_return;
    }
    // Other work may have run on the model during the await, so the live jobs are read again and
    // those among them leave the report.
    live = liveDownloadJobs(*self);
    std::erase_if(run.report.restoredJobs, [&](const DownloadJobID& job) { return live.contains(job); });
    std::erase_if(run.report.failures, [&](const DownloadRestoreFailure& f) { return live.contains(f.job); });
    try {
        // Read from the store once more, since the restore may have rewritten, added or removed
        // records.
        listed = store->loadReadable(UnreadableRecords::leaveInPlace).records;
    } catch (const std::exception& error) {
        exitWith(std::string("restored transfer state could not be read back: ") + error.what());
        co_return;
    }
    // Still holds the first pass's list otherwise; keyedRecords only appends.
    repeated.clear();
    run.after = keyedRecords(listed, repeated, live);
    if (!repeated.empty()) {
        // Only the first repeated job is named, as one is enough to stop the restore.
        const auto& record = run.after.at(repeated.front());
        self->downloadRecoveryIssues.edit([&](auto& issues) {
            issues.push_back({record.job, record.plan.model, record.destinationPath,
                              "restoration produced duplicate durable records for this job"});
        });
        exitWith("saved transfer state became ambiguous during restoration");
        co_return;
    }
    self.reset();

    try {
        summaryList = co_await onWorker([&manager](const CancellationToken&) { return manager->jobs(); });
    } catch (...) {
        failure = std::current_exception();
    }
    self = weak.lock();
    if (!self) {
        completion(false);
        co_return;
    }
    if (failure) {
        // A manager that cannot list its jobs leaves nothing to check the restore against.
        exitWith("restored transfer state could not be read back: " + failureDescription(failure));
        co_return;
    }
    live = liveDownloadJobs(*self);
    for (const auto& summary : summaryList) {
        if (live.contains(summary.job)) continue;
        // emplace does not replace an existing key, so a false result means the manager has listed
        // this job before.
        if (!run.summaries.emplace(summary.job, summary).second) {
            self->downloadRecoveryIssues.edit([&](auto& issues) {
                issues.push_back({summary.job, summary.model, "", "the manager reported this job more than once"});
            });
            exitWith("restored transfer state is ambiguous");
            co_return;
        }
    }

    {
        // Up to here no job has been adopted. A single finding stops the whole restore, so the
        // user never sees some jobs live while others are unexplained.
        const RestoreCrossCheck check = crossCheckRestore(run.before, run.report, run.after, run.summaries);
        if (!check.findings.empty()) {
            self->downloadRecoveryIssues.set(restoreFindingIssues(check, run.before, run.after));
            exitWith("saved transfer restoration did not account for every durable job");
            co_return;
        }
        // Failures that the manager reported itself are accounted for, so they become issues but
        // do not hold back the jobs that were restored.
        std::vector<DownloadRecoveryIssue> issues;
        for (const auto& f : run.report.failures) issues.push_back(recoveryIssue(f, run.before, run.after));
        self->downloadRecoveryIssues.set(std::move(issues));
        const std::size_t failed = run.report.failures.size();
        if (failed > 0) {
            // One failure reads "1 saved transfer could not be restored", three read "3 saved
            // transfers could not be restored".
            self->downloadServiceError.set(std::to_string(failed) + " saved transfer" + (failed == 1 ? "" : "s") +
                                           " could not be restored");
        }
        self->pendingRestoredDownloads.set({});
        for (const auto& job : run.report.restoredJobs) {
            // at() throws for a missing key, so this loop depends on the cross-check having
            // matched each restored job with a record and a summary.
            const auto& record = run.after.at(job);
            const auto& summary = run.summaries.at(job);
            if (auto entry = self->catalogEntry(record.plan.model)) {
                self->adoptRestoredJob(record, summary, *entry);
                self->pendingRestoredDownloads.edit([&](auto& pending) { pending.erase(job); });
            } else {
                // A job whose model the catalog does not know yet waits here, until
                // applyCatalogSnapshot calls adoptPendingRestoredDownloads.
                self->pendingRestoredDownloads.edit([&](auto& pending) {
                    pending.insert_or_assign(job, PendingRestoredDownload{record, summary});
                });
            }
        }
        // One failed job is enough to report false, so a later call restores again; jobs adopted
        // by now are live and are skipped then.
        completion(failed == 0);
    }
}

}  // namespace

std::shared_ptr<MainTaskHandle> AppModel::restoreSavedDownloads(std::function<void(bool)> completion) {
    // An empty function throws when called, and the body calls it without a test.
    if (!completion) completion = [](bool) {};
    return downloadRestoreBody(weak_from_this(), std::move(completion)).start(context().executors);
}

void AppModel::adoptRestoredJob(const DownloadJobState& state, const DownloadJobSummary& summary,
                                const CatalogEntry& entry) {
    // A job that already has a controller keeps it; a second adoption changes nothing.
    if (downloadJobs.get().contains(state.job)) return;
    auto controller =
        DownloadController::restoring(entry, downloadManager(), state, summary, downloadControllerEnvironment());
    // The model holds its controllers, so a strong pointer in their callback would form a cycle
    // that keeps both alive.
    std::weak_ptr<AppModel> weak = weak_from_this();
    controller->setOnArtifactVerified([weak](const DownloadJobID& job, const std::string& root,
                                             const std::optional<DownloadVerificationProof>& proof) {
        if (auto self = weak.lock()) self->registerVerifiedDownload(job, root, proof);
    });
    downloadJobs.edit([&](auto& jobs) { jobs.insert_or_assign(state.job, controller); });
    // The restored job takes the place of the model's draft.
    downloadDrafts.edit([&](auto& drafts) { drafts.erase(entry.descriptor.id); });
    const ModelID& model = entry.descriptor.id;
    const auto& selection = selectedDownloadJob.get();
    if (auto selected = selection.find(model); selected != selection.end()) {
        if (auto current = downloadJobs.get().find(selected->second);
            current != downloadJobs.get().end() && current->second &&
            current->second->updatedAt() >= controller->updatedAt())
            return;
    }
    selectedDownloadJob.edit([&](auto& selected) { selected.insert_or_assign(model, state.job); });
}

void AppModel::adoptPendingRestoredDownloads() {
    // Works on a copy, so nothing that runs during an adoption can disturb the walk.
    auto pending = pendingRestoredDownloads.get();
    bool adopted = false;
    for (auto it = pending.begin(); it != pending.end();) {
        if (auto entry = catalogEntry(it->second.state.plan.model)) {
            adoptRestoredJob(it->second.state, it->second.summary, *entry);
            // erase returns the next element, which is why the loop header does not advance the
            // iterator itself.
            it = pending.erase(it);
            adopted = true;
        } else {
            ++it;
        }
    }
    // The records have no equality, so storing them always notifies: store only a change.
    if (adopted) pendingRestoredDownloads.set(std::move(pending));
}

// Collects the models of live and waiting jobs alike, each once, so that waiting jobs whose model
// the catalog lacks are also looked up.
void AppModel::resolvePublishedModelsOfTransfers() {
    std::set<ModelID> models;
    for (const auto& [job, controller] : downloadJobs.get())
        if (controller) models.insert(controller->model);
    for (const auto& [job, pending] : pendingRestoredDownloads.get()) models.insert(pending.state.plan.model);
    resolvePublishedModels(models, installed()->report().locations);
}

}  // namespace corvane
