// The rules that decide whether one local model copy may be removed now (the first that applies
// gives its sentence), and the sentence that reports a finished removal.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/orchestration/TransferPresentation.hpp"
#include "verification/removal/ArtifactRemoval.hpp"

namespace corvane {

// What the removal rules look at, as the state object holds it at the moment of asking.
struct LocalCopyRemovalSituation {
    const std::optional<DiscoveredArtifact>& removalInFlight;
    const std::optional<std::string>& verificationInFlight;
    // The model of the chat whose response is validating or running, when that chat exists.
    const std::optional<ModelID>& respondingModel;
    bool isRecoveringDownloads = false;
    const std::vector<DownloadRecoveryIssue>& recoveryIssues;
    const std::map<ModelID, std::shared_ptr<DownloadController>>& drafts;
    const LiveDownloadJobs& jobs;
    const PendingRestoredDownloads& pending;
    // Asked last: why the copy's storage cannot be reached (not scanned, not mounted, not a
    // registered location), or nothing.
    std::function<std::optional<std::string>(const DiscoveredArtifact&)> storageProblem;
};

std::optional<std::string> localCopyRemovalBlocker(const LocalCopyRemovalSituation& situation,
                                                   const DiscoveredArtifact& copy);

// Active, paused, interrupted, verifying, resolving its index or awaiting a destination.
bool isUnfinishedTransferState(const DownloadState& state);

// "Removed <bytes or not measured> in <entries> items.", then the cleanup problem when there is one.
std::string localCopyRemovalOutcomeText(const ArtifactRemovalReceipt& receipt,
                                        const std::optional<std::string>& cleanupProblem);

}  // namespace corvane
