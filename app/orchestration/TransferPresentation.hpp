// One row of the downloads list, and the rules that build and order the rows, order a model's live
// controllers, and decide whether a new download of a model may start.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/downloads/DownloadController.hpp"
#include "app/orchestration/TransferRecords.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"

namespace corvane {

struct TransferPresentation {
    DownloadJobID job;
    ModelID model;
    std::string displayName;
    std::string destinationPath;
    std::uint64_t declaredBytes = 0;
    DownloadState state;
    SystemTime updatedAt;
    bool hasCatalogEntry = false;
    std::optional<std::string> reason;

    bool operator==(const TransferPresentation&) const = default;
};

using LiveDownloadJobs = std::map<DownloadJobID, std::shared_ptr<DownloadController>>;
using PendingRestoredDownloads = std::map<DownloadJobID, PendingRestoredDownload>;
// The catalog entry of a model, or null.
using CatalogEntryLookup = std::function<const CatalogEntry*(const ModelID&)>;

// One row per job (a live controller replaces a pending row of the same job), latest update first,
// equal times by ascending job text.
std::vector<TransferPresentation> transferPresentations(const PendingRestoredDownloads& pending,
                                                        const LiveDownloadJobs& jobs,
                                                        const CatalogEntryLookup& catalogEntry);

// The live controllers of one model, latest update first, equal times by descending job text (a
// controller without a job last).
std::vector<std::shared_ptr<DownloadController>> downloadControllersInOrder(const LiveDownloadJobs& jobs,
                                                                            const ModelID& model);

// Why no download may start at all, or nothing.
std::optional<std::string> downloadsUnavailableReason(bool isRecoveringDownloads,
                                                      const std::optional<std::string>& downloadSetupError);

// What a new download of a model waits for, first rule first; nothing when it may start.
std::optional<std::string> downloadStartBlocker(const ModelID& model, const std::optional<std::string>& unavailableReason,
                                                const std::optional<DiscoveredArtifact>& localCopyRemovalInFlight,
                                                const std::vector<DownloadRecoveryIssue>& recoveryIssues,
                                                const LiveDownloadJobs& jobs);

}  // namespace corvane
