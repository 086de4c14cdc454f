/*
 * Prepares what the download detail view shows: index facts as text, the rows of a model's
 * transfers, and the filtered file list. Live data is asked of the source on each call; only the
 * file filter is cached. Forgetting a transfer takes two steps, a pending job that forgetMessage
 * describes and confirmForget then carries out.
 */
#include "ui/downloads/DownloadDetailModel.hpp"

#include "display-text/CVFormat.hpp"

namespace corvane {

namespace {

std::string countFiles(std::int64_t count) { return CVFormat::countFormatter(count) + " files"; }

std::string bytesOrNotPublished(std::uint64_t bytes) { return bytes == 0 ? "not published" : CVFormat::bytes(bytes); }

}  // namespace

std::string DownloadDetailText::rowHeadline(const DownloadState& state) {
    std::string phrase = state.statusLine();
    // Only an ASCII first letter is raised; an empty phrase or any other first character stays as
    // it is.
    if (!phrase.empty() && phrase[0] >= 'a' && phrase[0] <= 'z') phrase[0] = static_cast<char>(phrase[0] - 'a' + 'A');
    return phrase;
}

DownloadIndexFacts DownloadDetailText::indexFacts(const DownloadPlan& plan) {
    const auto& reconciliation = plan.reconciliation;
    DownloadIndexFacts facts;
    facts.agree = reconciliation.isConsistent();
    facts.statusSentence =
        facts.agree ? "They agree." : "They disagree \u2014 the declared payload count and bytes are not the tree's.";
    // A plan without an index shows a declared count of 0 files and its bytes as "not published".
    facts.declaredCount = countFiles(plan.index ? plan.index->declaredFileCount : 0);
    facts.declaredBytes = bytesOrNotPublished(plan.index ? plan.index->declaredBytes : 0);
    facts.payloadCount = countFiles(reconciliation.payloadFileCount);
    facts.payloadBytes = bytesOrNotPublished(reconciliation.payloadBytes);
    facts.treeCount = countFiles(reconciliation.treeFileCount);
    facts.treeBytes = bytesOrNotPublished(reconciliation.treeBytes);
    facts.delta =
        std::to_string(reconciliation.fileCountDelta) + " files, " + CVFormat::signedBytes(reconciliation.byteDelta);
    facts.note = reconciliation.note;
    return facts;
}

DownloadDetailModel::DownloadDetailModel(ModelID model, std::shared_ptr<DownloadDetailSource> source)
    : model_(std::move(model)), source_(std::move(source)) {}

std::vector<DownloadTransferSummary> DownloadDetailModel::transferRows() const {
    auto transfers = source_->transfers(model_);
    // The count is taken before transfers without a job are removed, so two transfers of which one
    // has no job give one row.
    if (transfers.size() < 2) return {};
    std::erase_if(transfers, [](const DownloadTransferSummary& transfer) { return !transfer.job; });
    return transfers;
}

bool DownloadDetailModel::isShown(const DownloadTransferSummary& transfer) const {
    const auto shown = source_->shownTransfer(model_);
    return shown && shown->job && transfer.job && *shown->job == *transfer.job;
}

// The transfer currently shown for the model is never offered, nor is one without a job.
bool DownloadDetailModel::offersForget(const DownloadTransferSummary& transfer) const {
    return transfer.job && !isShown(transfer) && source_->canForgetTransfer(*transfer.job);
}

std::string DownloadDetailModel::forgetMessage() const {
    std::optional<std::string> destination;
    if (pendingForget_)
        if (auto listed = source_->destinationOfJob(*pendingForget_)) destination = *listed;
    return DownloadPlanText::forgetMessage(destination);
}

void DownloadDetailModel::confirmForget() {
    // The pending job is cleared as it is read, so a second confirmation does nothing.
    const auto job = std::exchange(pendingForget_, std::nullopt);
    if (!job) return;
    forgetWarning_ = source_->forgetTransfer(*job);
}

DownloadFilesContent DownloadDetailModel::filesContent(const std::shared_ptr<const DownloadPlan>& plan) const {
    // The filter is rebuilt only for a different plan object, compared by pointer. Keeping
    // filteredPlan_ stops a new plan from reusing the old address. The plan must not be null.
    if (plan != filteredPlan_) {
        fileFilter_ = std::make_shared<const DownloadPlanFileFilter>(*plan);
        filteredPlan_ = plan;
    }
    return DownloadPlanText::filesContent(*plan, fileFilter_->visible(filter_, showsPayloadOnly_));
}

}  // namespace corvane
