/*
 * Runs one drive assessment at a time and keeps the latest report for each location, in memory and
 * in a ledger. assess resolves the folder, publishes the starting state and launches runBody,
 * which measures on a worker while a relay copies progress from a shared sink into the store.
 * finishRun then saves the report and clears the running state. Lookups read the in-memory
 * reports, and some fall back to the ledger.
 */
#include "app/volumes/VolumeAssessments.hpp"

#include <atomic>

namespace corvane {

// Copies the sink's newest value into the store's progress every interval until cancelled. It holds
// the store weakly and the sink strongly; each pending tick keeps the relay alive.
class VolumeAssessments::Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(std::weak_ptr<VolumeAssessments> owner, std::shared_ptr<ProgressSink> sink, MainExecutor& main)
        : owner_(std::move(owner)), sink_(std::move(sink)), main_(main) {}

    // The relay must already be owned by a shared_ptr, since scheduleTick calls shared_from_this.
    // The first copy happens one interval later, so the progress set by assess shows until then.
    void start() { scheduleTick(); }
    // This doesn't remove the pending tick. That tick still fires, sees the flag, returns without
    // scheduling another and so drops the last reference the timer holds.
    void cancel() { cancelled_.store(true, std::memory_order_release); }

private:
    void scheduleTick() {
        // Deadline now + interval on the monotonic clock, with no leeway.
        main_.asyncAt(Executor::Clock::now() + relayInterval, Executor::Clock::duration::zero(),
                      [relay = shared_from_this()] { relay->tick(); });
    }
    void tick() {
        if (cancelled_.load(std::memory_order_acquire)) return;
        if (const auto owner = owner_.lock()) {
            // An empty sink means nothing has been reported yet, and the starting progress stays
            // in place.
            if (auto value = sink_->value()) owner->setProgress(std::move(value));
        }
        // Scheduled after the copy, so there is at most one pending tick. It goes on even when the
        // store is gone, until runBody cancels the relay.
        scheduleTick();
    }

    std::weak_ptr<VolumeAssessments> owner_;
    std::shared_ptr<ProgressSink> sink_;
    MainExecutor& main_;
    std::atomic<bool> cancelled_{false};
};

std::shared_ptr<VolumeAssessments> VolumeAssessments::make(std::shared_ptr<StorageManaging> storage,
                                                           ModelCatalogSnapshot catalog,
                                                           std::shared_ptr<AssessmentLedger> ledger,
                                                           AssessmentMeasuring measuring, MainTaskExecutors executors) {
    // The store has to live in a shared_ptr, because assess passes weak_from_this() to the relay
    // and the run.
    return std::shared_ptr<VolumeAssessments>(new VolumeAssessments(
        std::move(storage), std::move(catalog), std::move(ledger), std::move(measuring), std::move(executors)));
}

VolumeAssessments::VolumeAssessments(std::shared_ptr<StorageManaging> storage, ModelCatalogSnapshot catalog,
                                     std::shared_ptr<AssessmentLedger> ledger, AssessmentMeasuring measuring,
                                     MainTaskExecutors executors)
    : storage_(std::move(storage)),
      catalog_(std::move(catalog)),
      ledger_(std::move(ledger)),
      measuring_(std::move(measuring)),
      executors_(std::move(executors)) {}

// Returns null without calling `completion` when a run is in flight or the bookmark can't be
// resolved. Only the second case sets a start error.
std::shared_ptr<MainTaskHandle> VolumeAssessments::assess(const StorageKey& key, std::optional<LocationScan> scan,
                                                          std::map<ModelID, TokenWorkload> workloads,
                                                          std::function<void()> completion) {
    if (inFlight_) return nullptr;
    std::shared_ptr<StorageScope> scope;
    try {
        scope = storage_->resolveBookmark(key);
    } catch (const std::exception& error) {
        setStartError(std::string(error.what()));
        return nullptr;
    }
    const std::string locationPath = scope->url();
    setStartError(std::nullopt);
    setInFlight(locationPath);
    setProgress(ReadSpotProgress{ReadSpotProgress::Phase::choosingTargets, 0, measuring_.configuration.plannedBytes()});
    auto sink = std::make_shared<ProgressSink>();
    // The relay and the run hold the store weakly, so a long measurement doesn't keep it alive.
    auto relay = std::make_shared<Relay>(weak_from_this(), sink, *executors_.main);
    auto handle = runBody(weak_from_this(), measuring_.assess, scope, locationPath, std::move(scan), catalog_,
                          std::move(workloads), sink, relay, std::move(completion))
                      .start(executors_);
    // finishRun clears the task, so it has to come after this line; otherwise the handle of a
    // finished run would stay in the state.
    setTask(handle);
    relay->start();
    return handle;
}

// Parameters are taken by value because they live in the coroutine frame. The worker lambda
// captures them by reference across the suspension, and references to the caller's objects could
// dangle by then.
MainTask VolumeAssessments::runBody(std::weak_ptr<VolumeAssessments> weak, AssessmentMeasuring::Assess assess,
                                    std::shared_ptr<StorageScope> scope, std::string locationPath,
                                    std::optional<LocationScan> scan, ModelCatalogSnapshot catalog,
                                    std::map<ModelID, TokenWorkload> workloads, std::shared_ptr<ProgressSink> sink,
                                    std::shared_ptr<Relay> relay, std::function<void()> completion) {
    // Stays empty when the measurement throws, and finishRun takes an empty report as a run
    // without a result.
    std::optional<VolumeAssessmentReport> report;
    try {
        report = co_await onWorker([&](const CancellationToken& token) {
            return assess(
                scope->url(), scan, catalog, workloads, std::chrono::system_clock::now(),
                [&token] { return token.isCancelled(); },
                [&sink](const ReadSpotProgress& progress) { sink->store(progress); });
        });
    } catch (...) {
        // The assessor reports its failures inside the report; anything else (memory) ends the run
        // without one.
        report.reset();
    }
    const auto handle = co_await CurrentMainTask{};
    // A measurement may still return a report after it was cancelled; that report is dropped and
    // never reaches the store or the ledger.
    if (handle->isCancelled()) report.reset();
    // Must come before finishRun: a later tick would otherwise put the sink's last progress back
    // after it was cleared, and the ticks would never end.
    relay->cancel();
    if (const auto self = weak.lock()) self->finishRun(locationPath, std::move(report));
    // The scope is held until the measurement is over because the assessor reads the folder
    // through it. This line is also reached after a failure, a cancellation or the loss of the
    // store.
    scope->release();
    // Called last, when a living store has already cleared its in-flight state, so the callback
    // can start the next assessment. It gets no result and also runs after a cancelled or failed
    // run.
    if (completion) completion();
}

void VolumeAssessments::finishRun(const std::string& locationPath, std::optional<VolumeAssessmentReport> report) {
    // Without a new report the earlier one for this location stays, in memory and in the ledger.
    if (report) {
        storeReport(locationPath, *report);
        ledger_->record(*report);
    }
    setTask(nullptr);
    setInFlight(std::nullopt);
    setProgress(std::nullopt);
}

void VolumeAssessments::storeReport(const std::string& locationPath, VolumeAssessmentReport report) {
    reports_.insert_or_assign(locationPath, std::move(report));
    observation_.notifyChange();  // one-key edits always notify
}

void VolumeAssessments::reloadReports(const std::vector<std::string>& locationPaths) {
    for (const std::string& path : locationPaths) {
        // A report already in memory is kept, and the ledger is asked only for paths that have
        // none.
        if (reports_.contains(path)) continue;
        if (auto stored = ledger_->latestReport(path)) storeReport(path, std::move(*stored));
    }
}

std::optional<VolumeAssessmentReport> VolumeAssessments::reportForLocation(const std::string& locationPath) {
    if (const auto found = reports_.find(locationPath); found != reports_.end()) return found->second;
    auto stored = ledger_->latestReport(locationPath);
    // Caching the ledger's report notifies observers, so this lookup can trigger a change. A miss
    // isn't cached, and the next call asks the ledger again.
    if (stored) storeReport(locationPath, *stored);
    return stored;
}

// Looks only at reports in memory, so ledger reports count once reloadReports or reportForLocation
// has loaded them.
std::optional<VolumeAssessmentReport> VolumeAssessments::reportForArtifact(const std::string& rootPath) const {
    const VolumeAssessmentReport* newest = nullptr;
    for (const auto& [key, report] : reports_) {
        // Adding the closing "/" makes the match end at a path component: "/media/models" covers
        // "/media/models/a" but not "/media/models2".
        const std::string& folder = report.locationPath;
        // A folder written with its closing "/" (the root folder "/") is already a whole-component prefix.
        const bool covers = rootPath == folder || rootPath.starts_with(folder.ends_with('/') ? folder : folder + "/");
        if (!covers) continue;
        // The newest covering report wins, even over one for a deeper folder. On equal times the
        // first one met stays.
        if (!newest || report.assessedAt > newest->assessedAt) newest = &report;
    }
    if (!newest) return std::nullopt;
    return *newest;
}

// Both copies have to go, because reportForLocation would bring the report back from the ledger if
// only the one in memory were erased.
void VolumeAssessments::forget(const std::string& locationPath) {
    reports_.erase(locationPath);
    observation_.notifyChange();
    ledger_->remove(locationPath);
}

}  // namespace corvane
