// The two records the restore of saved download jobs leaves in the application state: a restored
// job waiting for its model to appear in the catalog, and a saved job that could not be restored.
#pragma once

#include <optional>
#include <string>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/events/DownloadProgress.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "hub/jobs/DownloadJobState.hpp"

namespace corvane {

// A job the download manager restored while the catalog had no entry for its model.
struct PendingRestoredDownload {
    DownloadJobState state;
    DownloadJobSummary summary;
};

// A saved job that could not be restored; listed until it is forgotten or the next restore.
struct DownloadRecoveryIssue {
    DownloadJobID job;
    std::optional<ModelID> model;
    std::string destinationPath;  // empty when no durable record gave one
    std::string reason;

    bool operator==(const DownloadRecoveryIssue&) const = default;
};

}  // namespace corvane
