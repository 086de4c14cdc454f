// The records the downloads list is built from besides the live controllers: a restored job still
// waiting for its model's catalog entry, and a saved job that could not be restored.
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
    bool operator==(const PendingRestoredDownload&) const = default;
};

// A saved job that could not be restored; listed until forgotten or replaced by the next restore.
struct DownloadRecoveryIssue {
    DownloadJobID job;
    std::optional<ModelID> model;
    std::string destinationPath;
    std::string reason;
    bool operator==(const DownloadRecoveryIssue&) const = default;
};

// Two folder paths name the same folder when their lexically standardised forms are equal
// ("." and ".." pieces resolved, repeated and trailing "/" dropped; links are not followed).
bool namesSameFolder(const std::string& a, const std::string& b);

}  // namespace corvane
