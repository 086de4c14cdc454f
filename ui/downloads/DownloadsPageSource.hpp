// What the downloads page reads and asks of the application: every listed transfer, the restore
// of saved downloads and its problems, each transfer's controller facts, and the operations the
// page's buttons run. A seam, so that the page can be driven without the application.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/orchestration/TransferPresentation.hpp"
#include "app/state/DownloadRecords.hpp"
#include "hub/kept-files/KeptFiles.hpp"

namespace corvane {

// What the page reads of a transfer's controller.
struct TransferControllerFacts {
    std::optional<KeptFiles> keptFiles;
    std::optional<std::string> destinationPath;
    std::optional<std::string> volumeName;
    std::optional<std::string> operationError;
};

class DownloadsPageSource {
public:
    virtual ~DownloadsPageSource() = default;

    // Latest update first; equal dates by job text, ascending.
    virtual std::vector<TransferPresentation> transferPresentations() const = 0;
    virtual bool isRecoveringDownloads() const = 0;
    virtual bool didCompleteDownloadRestore() const = 0;
    virtual bool restoresPersistedDownloads() const = 0;
    virtual std::optional<std::string> downloadSetupError() const = 0;
    virtual std::optional<std::string> downloadServiceError() const = 0;
    virtual std::vector<DownloadRecoveryIssue> downloadRecoveryIssues() const = 0;
    virtual bool allowsLiveCatalogRefresh() const = 0;
    virtual bool isRefreshingPublishedModels() const = 0;

    // The hub repository of the model's catalog entry; none without an entry or for another source.
    virtual std::optional<std::string> catalogRepositoryID(const ModelID& model) const = 0;
    // None for a saved job that has no controller yet.
    virtual std::optional<TransferControllerFacts> controller(const DownloadJobID& job) const = 0;
    virtual bool canForgetTransfer(const DownloadJobID& job) const = 0;

    virtual std::optional<std::string> forgetTransfer(const DownloadJobID& job) = 0;
    virtual void retryDownloadRestore() = 0;
    virtual void refreshPublishedModels() = 0;
    // Recounts what a stopped transfer left on its drive (the controller publishes the answer).
    virtual void refreshKeptFiles(const DownloadJobID& job) = 0;
    virtual void pause(const DownloadJobID& job) = 0;
    virtual void resume(const DownloadJobID& job) = 0;
    virtual void cancel(const DownloadJobID& job) = 0;
    virtual void cancelVerification(const DownloadJobID& job) = 0;

    // Runs after any change of what the page reads.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

}  // namespace corvane
