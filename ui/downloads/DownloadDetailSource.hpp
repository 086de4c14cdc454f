// What the download detail page reads and asks of the application for one model: its listed
// transfers (latest first), the transfer shown, which may be forgotten, and the select and forget
// operations. A seam, so that the page can be driven without the application.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/downloads/DownloadState.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "platform/json/DateText.hpp"

namespace corvane {

// One transfer's controller as the page shows it.
struct DownloadTransferSummary {
    std::optional<DownloadJobID> job;
    DownloadState state{DownloadState::NotStarted{}};
    std::shared_ptr<const DownloadPlan> plan;
    std::optional<std::string> destinationPath;
    SystemTime updatedAt;
    bool catalogEntryIsStale = false;
};

class DownloadDetailSource {
public:
    virtual ~DownloadDetailSource() = default;
    // The model's listed transfers, latest update first.
    virtual std::vector<DownloadTransferSummary> transfers(const ModelID& model) const = 0;
    // The selected transfer when listed, else the latest, else the model's draft, else none.
    virtual std::optional<DownloadTransferSummary> shownTransfer(const ModelID& model) const = 0;
    virtual bool canForgetTransfer(const DownloadJobID& job) const = 0;
    virtual void selectTransfer(const DownloadJobID& job) = 0;
    // None when forgotten cleanly, else the sentence for the user.
    virtual std::optional<std::string> forgetTransfer(const DownloadJobID& job) = 0;
    // The listed job's recorded destination (itself optional); none when the job is not listed.
    virtual std::optional<std::optional<std::string>> destinationOfJob(const DownloadJobID& job) const = 0;
    // Runs after any change of what the page reads.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

}  // namespace corvane
