// The application's drive assessments: one run at a time of a registered storage location, its
// read progress relayed to the main executor about every 100 ms, and the newest report of every
// assessed location kept in memory and in the assessment ledger. Every member runs on the main
// executor; the measuring itself runs on a worker.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/AssessmentMeasuring.hpp"
#include "app/volumes/ProgressSink.hpp"
#include "platform/concurrency/MainTask.hpp"
#include "platform/concurrency/ObservationRegistrar.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"
#include "storage-locations/manager/StorageManaging.hpp"

namespace corvane {

class VolumeAssessments : public std::enable_shared_from_this<VolumeAssessments> {
public:
    static constexpr Executor::Clock::duration relayInterval = std::chrono::milliseconds(100);

    // The progress relay is delayed work on the main executor (a virtual clock paces it in tests).
    static std::shared_ptr<VolumeAssessments> make(std::shared_ptr<StorageManaging> storage,
                                                   ModelCatalogSnapshot catalog,
                                                   std::shared_ptr<AssessmentLedger> ledger,
                                                   AssessmentMeasuring measuring, MainTaskExecutors executors);
    VolumeAssessments(const VolumeAssessments&) = delete;
    VolumeAssessments& operator=(const VolumeAssessments&) = delete;

    ObservationRegistrar& observation() noexcept { return observation_; }

    const std::map<std::string, VolumeAssessmentReport>& reports() const noexcept { return reports_; }
    const std::optional<std::string>& inFlight() const noexcept { return inFlight_; }
    const std::optional<ReadSpotProgress>& progress() const noexcept { return progress_; }
    const std::optional<std::string>& startError() const noexcept { return startError_; }
    const ModelCatalogSnapshot& catalog() const noexcept { return catalog_; }
    // The running assessment; cancelling it stops the run without a report.
    const std::shared_ptr<MainTaskHandle>& task() const noexcept { return task_; }

    void setReports(std::map<std::string, VolumeAssessmentReport> value) {
        observation_.assign(reports_, std::move(value));
    }
    void setInFlight(std::optional<std::string> value) { observation_.assign(inFlight_, std::move(value)); }
    void setProgress(std::optional<ReadSpotProgress> value) { observation_.assign(progress_, std::move(value)); }
    void setStartError(std::optional<std::string> value) { observation_.assign(startError_, std::move(value)); }
    void setCatalog(ModelCatalogSnapshot value) { observation_.assign(catalog_, std::move(value)); }
    void setTask(std::shared_ptr<MainTaskHandle> value) { observation_.assign(task_, std::move(value)); }

    // Starts one run of the location behind `key`, unless one runs already (then nothing happens and
    // no task is returned). A key that does not resolve sets startError and returns no task. The
    // run's report lands in reports() and the ledger unless the task was cancelled; `completion`
    // runs on the main executor once the run has ended and its scope is released.
    std::shared_ptr<MainTaskHandle> assess(const StorageKey& key, std::optional<LocationScan> scan,
                                           std::map<ModelID, TokenWorkload> workloads,
                                           std::function<void()> completion = {});
    // Fills in, from the ledger, the reports of these paths that memory does not hold.
    void reloadReports(const std::vector<std::string>& locationPaths);
    // The in-memory report, else the ledger's (which is then kept in memory).
    std::optional<VolumeAssessmentReport> reportForLocation(const std::string& locationPath);
    // The newest in-memory report of the folder itself or of a folder that encloses it.
    std::optional<VolumeAssessmentReport> reportForArtifact(const std::string& rootPath) const;
    // Drops the location's report from memory and asks the ledger to remove it.
    void forget(const std::string& locationPath);

private:
    class Relay;

    VolumeAssessments(std::shared_ptr<StorageManaging> storage, ModelCatalogSnapshot catalog,
                      std::shared_ptr<AssessmentLedger> ledger, AssessmentMeasuring measuring,
                      MainTaskExecutors executors);

    void storeReport(const std::string& locationPath, VolumeAssessmentReport report);
    void finishRun(const std::string& locationPath, std::optional<VolumeAssessmentReport> report);
    static MainTask runBody(std::weak_ptr<VolumeAssessments> weak, AssessmentMeasuring::Assess assess,
                            std::shared_ptr<StorageScope> scope, std::string locationPath,
                            std::optional<LocationScan> scan, ModelCatalogSnapshot catalog,
                            std::map<ModelID, TokenWorkload> workloads, std::shared_ptr<ProgressSink> sink,
                            std::shared_ptr<Relay> relay, std::function<void()> completion);

    ObservationRegistrar observation_;
    std::map<std::string, VolumeAssessmentReport> reports_;
    std::optional<std::string> inFlight_;
    std::optional<ReadSpotProgress> progress_;
    std::optional<std::string> startError_;
    std::shared_ptr<StorageManaging> storage_;
    ModelCatalogSnapshot catalog_;
    std::shared_ptr<AssessmentLedger> ledger_;
    AssessmentMeasuring measuring_;
    std::shared_ptr<MainTaskHandle> task_;
    MainTaskExecutors executors_;
};

}  // namespace corvane
