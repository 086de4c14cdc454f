// What the model pages and storage settings read of a model's workload and speed: the token
// workloads a volume assessment projects from, a volume's assessment, a copy's report and verdict,
// the decode speed measured in the chats and the model's run records.
#include "app/orchestration/Workloads.hpp"
#include "app/state/AppModel.hpp"

namespace corvane {

std::map<ModelID, TokenWorkload> AppModel::tokenWorkloads() const {
    std::map<ModelID, TokenWorkload> workloads;
    for (const CatalogEntry& entry : entries.get()) {
        if (!runtimes().runtime(entry.id())) continue;
        workloads.insert_or_assign(entry.id(), tokenWorkload(entry, makeBudgetPlan(entry.id())));
    }
    return workloads;
}

std::shared_ptr<MainTaskHandle> AppModel::assessVolume(const StorageKey& key, std::function<void()> completion) {
    std::optional<LocationScan> scan;
    for (const LocationScan& candidate : installed()->report().locations) {
        if (candidate.storageKey && *candidate.storageKey == key) {
            scan = candidate;
            break;
        }
    }
    return assessments()->assess(key, std::move(scan), tokenWorkloads(), std::move(completion));
}

std::optional<VolumeAssessmentReport> AppModel::volumeAssessment(const ModelID& model) const {
    const std::optional<DiscoveredArtifact> copy = installed()->preferredArtifact(model);
    if (!copy) return std::nullopt;
    return assessments()->reportForArtifact(copy->rootPath);
}

std::optional<ModelVerdict> AppModel::assessmentVerdict(const ModelID& model) const {
    const std::optional<VolumeAssessmentReport> report = volumeAssessment(model);
    if (!report) return std::nullopt;
    for (const ModelVerdict& verdict : report->verdicts)
        if (verdict.fit.model == model && verdict.projection) return verdict;
    return std::nullopt;
}

std::optional<double> AppModel::measuredSecondsPerToken(const ModelID& model) const {
    return corvane::measuredSecondsPerToken(conversations.get(), model);
}

std::vector<RunRecord> AppModel::runRecords(const ModelID& model) const { return runRecordsOfModel(history.get(), model); }

}  // namespace corvane
