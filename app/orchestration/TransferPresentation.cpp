/*
 * Turns saved transfers and live controllers into the rows of the downloads list, and decides
 * whether a new download may start. Saved transfers enter a map keyed by job first and live
 * controllers second, so a live one overwrites the saved row of its job; the map is then flattened
 * and sorted. The functions keep no state of their own: callers pass in the jobs, the catalog
 * lookup and the recovery facts. The text from downloadsUnavailableReason has the shape
 * downloadStartBlocker takes as its first rule.
 */
#include "app/orchestration/TransferPresentation.hpp"

#include <algorithm>


namespace corvane {

namespace {

// A restored transfer has no controller to ask, so its state is derived from the saved summary. A
// failed job carries a text instead of progress.
DownloadState pendingRowState(const PendingRestoredDownload& pending) {
    const auto snapshot = ProgressSnapshot::make(pending.summary.progress, pending.state.plan);
    switch (pending.summary.state) {
        case JobState::failed:
            return DownloadState::failedUnavailable(
                "the saved transfer had already failed; continue with the files kept on disk");
        case JobState::cancelled:
            return DownloadState{DownloadState::Cancelled{snapshot}};
        // Every job state other than failed or cancelled lands here, so a transfer saved while it
        // was running is listed as paused.
        default:
            return DownloadState{DownloadState::Paused{snapshot}};
    }
}

}  // namespace

std::vector<TransferPresentation> transferPresentations(const PendingRestoredDownloads& pending,
                                                        const LiveDownloadJobs& jobs,
                                                        const CatalogEntryLookup& catalogEntry) {
    std::map<DownloadJobID, TransferPresentation> rows;
    for (const auto& [key, record] : pending) {
        const auto& state = record.state;
        const CatalogEntry* entry = catalogEntry(state.plan.model);
        // Without a catalog entry the raw model id stands in for the name. The waiting reason is
        // set on pending rows whether or not an entry was found.
        rows[state.job] = TransferPresentation{state.job,
                                               state.plan.model,
                                               entry ? entry->descriptor.displayName : state.plan.model.rawValue,
                                               state.destinationPath,
                                               state.plan.totalBytes(),
                                               pendingRowState(record),
                                               state.updatedAt,
                                               entry != nullptr,
                                               "Waiting for current model information."};
    }
    for (const auto& [job, controller] : jobs) {
        // A null controller adds no row, so a pending row of the same job stays in place.
        if (!controller) continue;
        const CatalogEntry* entry = catalogEntry(controller->model);
        // The plan's total wins over the catalog's; with neither, the declared size stays 0.
        std::uint64_t declared = 0;
        if (controller->plan())
            declared = controller->plan()->totalBytes();
        else if (entry)
            declared = entry->descriptor.totalBytes();
        rows[job] = TransferPresentation{
            job,
            controller->model,
            entry ? entry->descriptor.displayName : controller->model.rawValue,
            controller->destinationPath().value_or("Destination unavailable"),
            declared,
            controller->state(),
            controller->updatedAt(),
            entry != nullptr,
            entry ? std::nullopt : std::optional<std::string>("This download is not in the current model list.")};
    }
    std::vector<TransferPresentation> ordered;
    ordered.reserve(rows.size());
    for (auto& [job, row] : rows) ordered.push_back(std::move(row));
    // The map's job order is replaced here. A row updated at 10:05 comes before one updated at
    // 10:00, and the job text settles equal times so that the list does not shuffle between calls.
    std::stable_sort(ordered.begin(), ordered.end(), [](const TransferPresentation& a, const TransferPresentation& b) {
        if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
        return a.job.text() < b.job.text();
    });
    return ordered;
}

std::vector<std::shared_ptr<DownloadController>> downloadControllersInOrder(const LiveDownloadJobs& jobs,
                                                                            const ModelID& model) {
    std::vector<std::shared_ptr<DownloadController>> controllers;
    for (const auto& [job, controller] : jobs)
        if (controller && controller->model == model) controllers.push_back(controller);
    const auto jobText = [](const DownloadController& controller) {
        // A controller without a job compares as the empty string, which is less than any job
        // text.
        return controller.jobID() ? controller.jobID()->text() : std::string();
    };
    std::stable_sort(controllers.begin(), controllers.end(), [&](const auto& a, const auto& b) {
        if (a->updatedAt() != b->updatedAt()) return a->updatedAt() > b->updatedAt();
        // The operands are swapped to sort descending: at equal times "b" comes before "a", and
        // the empty text comes last.
        return jobText(*b) < jobText(*a);
    });
    return controllers;
}

std::optional<std::string> downloadsUnavailableReason(bool isRecoveringDownloads,
                                                      const std::optional<std::string>& downloadSetupError) {
    // Recovery is tested first, so a setup error is not reported until recovery has ended.
    if (isRecoveringDownloads) return "Restoring saved transfers. Try again when this finishes.";
    if (downloadSetupError)
        return "Downloads are unavailable because durable job storage could not be opened: " + *downloadSetupError;
    return std::nullopt;
}

std::optional<std::string> downloadStartBlocker(const ModelID& model, const std::optional<std::string>& unavailableReason,
                                                const std::optional<DiscoveredArtifact>& localCopyRemovalInFlight,
                                                const std::vector<DownloadRecoveryIssue>& recoveryIssues,
                                                const LiveDownloadJobs& jobs) {
    if (unavailableReason) return unavailableReason;
    if (localCopyRemovalInFlight && localCopyRemovalInFlight->model == model)
        return "Wait for this model copy to finish being removed.";
    // A recovery issue of another model does not block this one.
    for (const auto& issue : recoveryIssues)
        if (issue.model == model) return "Resolve this model's saved transfer before starting another copy.";
    for (const auto& [job, controller] : jobs) {
        if (!controller || controller->model != model) continue;
        const auto& value = controller->state().value;
        // States outside this list, such as Cancelled, do not block, so a model can be downloaded
        // again after a cancelled transfer.
        if (std::holds_alternative<DownloadState::Active>(value) || std::holds_alternative<DownloadState::Paused>(value) ||
            std::holds_alternative<DownloadState::Verifying>(value) ||
            std::holds_alternative<DownloadState::ResolvingIndex>(value) ||
            std::holds_alternative<DownloadState::AwaitingDestination>(value))
            return "Finish, cancel, or resolve the existing transfer before starting another copy.";
    }
    return std::nullopt;
}

}  // namespace corvane
