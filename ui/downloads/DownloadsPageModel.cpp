/*
 * Works out what the downloads page shows from its source and carries out the actions chosen
 * there. Sections and notices are computed afresh on each call; the model itself keeps only the
 * open destination request, the transfer awaiting its forget confirmation and the last forget
 * warning. Forgetting takes two steps: perform() records the job, and confirmForget() acts on it.
 */
#include "ui/downloads/DownloadsPageModel.hpp"

#include "ui/downloads/DownloadPlanFacts.hpp"

namespace corvane {

DownloadsPageModel::DownloadsPageModel(std::shared_ptr<DownloadsPageSource> source) : source_(std::move(source)) {}

// True only when there is nothing else to tell. Each condition that makes restoreItems() return an
// entry also makes this false, so the empty state and a notice do not appear together. A restore
// that is expected but not complete counts as something to tell, even with no transfers listed.
bool DownloadsPageModel::showsEmptyState() const {
    const auto& s = *source_;
    return s.transferPresentations().empty() && !s.isRecoveringDownloads() && !s.downloadSetupError() &&
           !s.downloadServiceError() && s.downloadRecoveryIssues().empty() &&
           (!s.restoresPersistedDownloads() || s.didCompleteDownloadRestore()) && !forgetWarning_;
}

std::vector<DownloadsRestoreItem> DownloadsPageModel::restoreItems() const {
    using Kind = DownloadsRestoreItem::Kind;
    const auto& s = *source_;
    std::vector<DownloadsRestoreItem> items;
    if (const auto error = s.downloadSetupError())
        items.push_back({Kind::setupError, "Downloads are unavailable.",
                         "The durable download store could not be opened.", *error});
    if (const auto error = s.downloadServiceError())
        items.push_back(
            {Kind::serviceError, "Saved downloads need attention.", "No transfer was resumed automatically.", *error});
    for (const auto& issue : s.downloadRecoveryIssues())
        items.push_back({Kind::recoveryIssue, "A saved download could not be restored.",
                         issue.destinationPath.empty() ? "The job remains stopped."
                                                       : "The job at " + issue.destinationPath + " remains stopped.",
                         issue.reason});
    // Retry is offered only between attempts: a restore is expected, none is running and none has
    // completed. While one runs, neither this entry nor the empty state appears.
    if (s.restoresPersistedDownloads() && !s.isRecoveringDownloads() && !s.didCompleteDownloadRestore())
        items.push_back({Kind::retry, "Retry restoring downloads", {}, {}});
    if (forgetWarning_) items.push_back({Kind::forgetWarning, {}, *forgetWarning_, {}});
    return items;
}

// Builds one section per presentation, in the source's order. Each section is a snapshot, so it
// must be built again after the source changes.
std::vector<DownloadsSectionValue> DownloadsPageModel::sections() const {
    std::vector<DownloadsSectionValue> sections;
    for (const auto& presentation : source_->transferPresentations()) {
        DownloadsSectionValue section;
        section.presentation = presentation;
        // The summary for a transfer without a controller; it is replaced below when there is one.
        // The header, status and actions all read it, so it has to be settled before them.
        section.summary = KeptFilesSummary::make(std::nullopt, std::nullopt);
        const auto controller = source_->controller(presentation.job);
        section.hasController = controller.has_value();
        if (controller) {
            section.summary = KeptFilesSummary::make(controller->keptFiles, controller->destinationPath);
            section.operationError = controller->operationError;
        }
        section.repositoryID = source_->catalogRepositoryID(presentation.model);
        section.header = TransferPresentationText::headerStatus(presentation, section.summary,
                                                                controller ? controller->volumeName : std::nullopt);
        section.status = TransferPresentationText::status(
            presentation, controller ? controller->destinationPath : std::nullopt, section.summary);
        section.actions = TransferPresentationText::actions(presentation, section.hasController, section.summary,
                                                            source_->canForgetTransfer(presentation.job));
        section.statusLine = presentation.state.statusLine();
        sections.push_back(std::move(section));
    }
    return sections;
}

// Four of the actions go straight to the source. Continuing and forgetting only record what was
// asked, because the first needs a destination and the second a confirmation.
void DownloadsPageModel::perform(const DownloadsSectionValue& section, TransferActionKind action) {
    const auto& job = section.presentation.job;
    switch (action) {
        case TransferActionKind::pause:
            source_->pause(job);
            break;
        case TransferActionKind::resume:
            source_->resume(job);
            break;
        case TransferActionKind::cancel:
            source_->cancel(job);
            break;
        case TransferActionKind::cancelVerification:
            source_->cancelVerification(job);
            break;
        case TransferActionKind::continueTransfer:
            request_ =
                TransferDestinationRequest{job, section.presentation.model, section.presentation.destinationPath};
            break;
        case TransferActionKind::forget:
            pendingForget_ = job;
            break;
    }
}

// Without a pending job, a controller or a recorded path, the message says "not recorded".
std::string DownloadsPageModel::forgetMessage() const {
    std::optional<std::string> destination;
    if (pendingForget_)
        if (const auto controller = source_->controller(*pendingForget_)) destination = controller->destinationPath;
    return DownloadPlanText::forgetMessage(destination);
}

void DownloadsPageModel::confirmForget() {
    // Takes the request and clears it in one step, before the source is called. A second
    // confirmation then finds nothing and returns, leaving the earlier warning as it was.
    const auto job = std::exchange(pendingForget_, std::nullopt);
    if (!job) return;
    // The result replaces the previous warning, so an empty one also removes the old notice.
    forgetWarning_ = source_->forgetTransfer(*job);
}

}  // namespace corvane
