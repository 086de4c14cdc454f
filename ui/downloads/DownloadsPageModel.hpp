// The downloads page's state without Qt: the destination request, the transfer waiting for its
// forget confirmation and the last forget's warning, with what the page shows worked out from the
// source: the empty state or the page, the restore status items and one section per transfer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/downloads/DownloadsPageSource.hpp"
#include "ui/downloads/TransferPresentationText.hpp"

namespace corvane {

// A transfer's action that asks for a destination: the picker opens for the model, starting at
// the folder the transfer used.
struct TransferDestinationRequest {
    DownloadJobID job;
    ModelID model;
    std::string destination;
    bool operator==(const TransferDestinationRequest&) const = default;
};

// One item of the restore status, in page order.
struct DownloadsRestoreItem {
    enum class Kind { setupError, serviceError, recoveryIssue, retry, forgetWarning };
    Kind kind;
    std::string headline;
    std::string message;
    std::string detail;
    bool operator==(const DownloadsRestoreItem&) const = default;
};

struct DownloadsSectionValue {
    TransferPresentation presentation;
    bool hasController = false;
    KeptFilesSummary summary;
    // The header's publisher mark is recognised from the model, its name and this repository.
    std::optional<std::string> repositoryID;
    PageStatusText header;
    TransferStatusValue status;
    std::optional<std::string> operationError;
    std::vector<TransferActionValue> actions;
    // The identity of the section's kept-files task: a change reruns it.
    std::string statusLine;
};

class DownloadsPageModel {
public:
    explicit DownloadsPageModel(std::shared_ptr<DownloadsPageSource> source);

    DownloadsPageSource& source() const noexcept { return *source_; }
    const std::optional<TransferDestinationRequest>& destinationRequest() const noexcept { return request_; }
    const std::optional<DownloadJobID>& pendingForget() const noexcept { return pendingForget_; }
    const std::optional<std::string>& forgetWarning() const noexcept { return forgetWarning_; }

    // Nothing listed, nothing restoring, no error or issue, and no restore still owed. A warning
    // left by the last forget keeps the page too, so that it can be read.
    bool showsEmptyState() const;
    std::vector<DownloadsRestoreItem> restoreItems() const;
    std::vector<DownloadsSectionValue> sections() const;

    // An action of a section's row.
    void perform(const DownloadsSectionValue& section, TransferActionKind action);
    void clearDestinationRequest() { request_.reset(); }

    std::string forgetMessage() const;
    void confirmForget();
    void dismissForget() { pendingForget_.reset(); }

private:
    std::shared_ptr<DownloadsPageSource> source_;
    std::optional<TransferDestinationRequest> request_;
    std::optional<DownloadJobID> pendingForget_;
    std::optional<std::string> forgetWarning_;
};

}  // namespace corvane
