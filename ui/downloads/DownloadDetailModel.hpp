// The download detail page's state without Qt: the path filter, the payload switch, the transfer
// waiting for its forget confirmation and the warning the last forget left, with what the page
// shows worked out from the source on each refresh.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/downloads/DownloadDetailSource.hpp"
#include "ui/downloads/DownloadPlanFacts.hpp"

namespace corvane {

// The "Index versus tree" section.
struct DownloadIndexFacts {
    bool agree = true;
    std::string statusSentence;
    std::string declaredCount, declaredBytes;
    std::string payloadCount, payloadBytes;
    std::string treeCount, treeBytes;
    std::string delta;
    std::optional<std::string> note;
};

struct DownloadDetailText {
    static constexpr std::string_view title = "Download details";
    static constexpr std::string_view forgetTitle = "Forget this transfer?";
    static constexpr std::string_view noPlanHeadline = "No plan yet.";
    static constexpr std::string_view noPlanMessage = "Resolve the index first; the plan is built from the tree.";
    static constexpr std::string_view staleHeadline = "This plan belongs to an earlier catalog.";
    static constexpr std::string_view staleMessage =
        "The catalog changed after this transfer was planned. Its job and progress were kept; the plan was not "
        "rewritten underneath it.";
    static constexpr std::string_view staleNamedError = "catalog entry changed or was removed";
    static constexpr std::string_view noDestination = "Destination is not available";

    // The state's status phrase with its first character upper-cased.
    static std::string rowHeadline(const DownloadState& state);
    static DownloadIndexFacts indexFacts(const DownloadPlan& plan);
};

class DownloadDetailModel {
public:
    DownloadDetailModel(ModelID model, std::shared_ptr<DownloadDetailSource> source);

    const ModelID& model() const noexcept { return model_; }
    DownloadDetailSource& source() const noexcept { return *source_; }

    const std::string& filter() const noexcept { return filter_; }
    bool showsPayloadOnly() const noexcept { return showsPayloadOnly_; }
    const std::optional<DownloadJobID>& pendingForget() const noexcept { return pendingForget_; }
    const std::optional<std::string>& forgetWarning() const noexcept { return forgetWarning_; }

    void setFilter(std::string filter) { filter_ = std::move(filter); }
    void setShowsPayloadOnly(bool payloadOnly) { showsPayloadOnly_ = payloadOnly; }

    // Rows of the "Transfers" section: only when the model has two or more transfers with a job.
    std::vector<DownloadTransferSummary> transferRows() const;
    bool isShown(const DownloadTransferSummary& transfer) const;
    // The row's "Forget" link: not the shown transfer, and one the application may forget.
    bool offersForget(const DownloadTransferSummary& transfer) const;

    // The forget confirmation.
    void requestForget(const DownloadJobID& job) { pendingForget_ = job; }
    std::string forgetMessage() const;
    // "Forget": the request is cleared first, then the transfer forgotten and its sentence kept.
    void confirmForget();
    // "Cancel" or any other dismissal.
    void dismissForget() { pendingForget_.reset(); }

    // The files the list shows for the shown plan (the folded paths are kept per plan).
    DownloadFilesContent filesContent(const std::shared_ptr<const DownloadPlan>& plan) const;

private:
    ModelID model_;
    std::shared_ptr<DownloadDetailSource> source_;
    std::string filter_;
    bool showsPayloadOnly_ = true;
    std::optional<DownloadJobID> pendingForget_;
    std::optional<std::string> forgetWarning_;
    mutable std::shared_ptr<const DownloadPlan> filteredPlan_;
    mutable std::shared_ptr<const DownloadPlanFileFilter> fileFilter_;
};

}  // namespace corvane
