/*
 * Builds a download controller, fresh or from a saved job, and holds the small rules its
 * operations lean on. Both ways of building go through the private constructor, which fills in
 * missing environment functions before it asks for the time. Restoring then writes the saved job
 * over the new object and picks a resting state from the job's summary. The rest decides whether a
 * refreshed catalog entry may replace the current one, cancels tasks at destruction and turns
 * exceptions into the errors shown.
 */
#include "app/downloads/DownloadController.hpp"

#include <chrono>

#include "storage/environment/StorageInfo.hpp"
#include "verification/destinations/ArtifactFolderIndexVerdict.hpp"

namespace corvane {
namespace {

// Calling an empty std::function throws, so the gaps are filled once here and later calls need no
// check. The executors get no default and must come from the caller.
DownloadControllerEnvironment withDefaults(DownloadControllerEnvironment environment) {
    if (!environment.now) environment.now = [] { return std::chrono::system_clock::now(); };
    if (!environment.volumeName) {
        environment.volumeName = [](const std::string& path) { return StorageInfo::capture(path).volumeName; };
    }
    if (!environment.indexVerdict) environment.indexVerdict = artifactFolderIndexVerdictRule();
    return environment;
}

}  // namespace

// Members are initialised in the order the class declares them: `model` comes before `entry_`, so
// the id is read before `entry` is moved from.
DownloadController::DownloadController(CatalogEntry entry, std::shared_ptr<DownloadManaging> manager,
                                       DownloadControllerEnvironment environment)
    : model(entry.descriptor.id),
      environment_(withDefaults(std::move(environment))),
      manager_(std::move(manager)),
      entry_(std::move(entry)) {
    createdAt_ = now();
    updatedAt_ = now();
}

std::shared_ptr<DownloadController> DownloadController::make(CatalogEntry entry,
                                                             std::shared_ptr<DownloadManaging> manager,
                                                             DownloadControllerEnvironment environment) {
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<DownloadController>(
        new DownloadController(std::move(entry), std::move(manager), std::move(environment)));
}

std::shared_ptr<DownloadController> DownloadController::restoring(CatalogEntry entry,
                                                                  std::shared_ptr<DownloadManaging> manager,
                                                                  const DownloadJobState& saved,
                                                                  const DownloadJobSummary& summary,
                                                                  DownloadControllerEnvironment environment) {
    auto controller = make(std::move(entry), std::move(manager), std::move(environment));
    DownloadController& c = *controller;
    // Fields are written directly, without notifying, since nobody else holds the controller yet.
    c.plan_ = saved.plan;
    c.jobID_ = saved.job;
    c.destinationPath_ = saved.destinationPath;
    // The volume name is looked up again from the path, not taken from the saved state.
    c.volumeName_ = c.volumeNameOf(saved.destinationPath);
    c.createdAt_ = saved.createdAt;
    c.updatedAt_ = saved.updatedAt;
    c.jobOptions_ = saved.options;
    const ProgressSnapshot snapshot = ProgressSnapshot::make(summary.progress, saved.plan);
    switch (summary.state) {
        case JobState::failed:
            c.state_ = DownloadState::failedUnavailable(
                "the saved transfer had already failed; continue with the files kept on disk");
            break;
        case JobState::cancelled:
            c.state_ = DownloadState{DownloadState::Cancelled{snapshot}};
            break;
        case JobState::planned:
        case JobState::running:
        case JobState::paused:
        case JobState::verifying:
        // Even a job saved as running or finished comes back paused, because nothing here follows
        // its events.
        case JobState::finished:
            c.state_ = DownloadState{DownloadState::Paused{snapshot}};
            break;
    }
    return controller;
}

DownloadController::~DownloadController() {
    for (const auto* task : {&eventTask_, &reconciliationTask_, &verificationTask_}) {
        if (*task) (*task)->cancel();
    }
}

void DownloadController::applyCatalogEntry(const std::optional<CatalogEntry>& entry) {
    // The old entry stays in place and is only marked stale.
    if (!entry) {
        setCatalogEntryIsStale(true);
        return;
    }
    // With a plan or a job, the transfer rests on the entry it began with, so a new one is only
    // compared. The mark clears again if a later catalog brings back an equal descriptor.
    if (!plan_ && !jobID_) {
        setEntry(*entry);
        setCatalogEntryIsStale(false);
        return;
    }
    setCatalogEntryIsStale(!(entry->descriptor == entry_.descriptor));
}

bool DownloadController::isEngaged() const noexcept {
    // A resolved plan is enough to count as engaged, even while the state is still NotStarted.
    return !(std::holds_alternative<DownloadState::NotStarted>(state_.value) && !plan_ && !jobID_);
}

std::shared_ptr<MainTaskHandle> DownloadController::launch(MainTask task) {
    return std::move(task).start(environment_.executors);
}

ProgressSnapshot DownloadController::currentSnapshot() const {
    if (auto snapshot = state_.progressSnapshot()) return *snapshot;
    // Without a plan an empty one stands in, so callers get a snapshot in every state.
    return ProgressSnapshot::make(std::nullopt, plan_ ? *plan_ : DownloadPlan{});
}

void DownloadController::reportDownloadError(std::exception_ptr error) {
    // Rethrowing is how the type inside an exception_ptr is recovered; `error` must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& downloadError) {
        setLastError(downloadError);
        setOperationError(std::string(downloadError.what()));
    } catch (const std::exception& other) {
        // `lastError` keeps its earlier value for failures that are not a DownloadError.
        setOperationError(std::string(other.what()));
    } catch (...) {
        setOperationError(std::string("unknown error"));
    }
}

}  // namespace corvane
