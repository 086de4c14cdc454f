/*
 * Decides whether a local model copy may be removed and words the result of a removal.
 * localCopyRemovalBlocker tests the situation in a fixed order and returns the first obstacle, or
 * nothing when no rule objects. It looks for transfers in three places: the model's draft, the
 * live jobs and the restored jobs still pending.
 */
#include "app/orchestration/LocalCopyRemoval.hpp"

#include <algorithm>
#include <limits>

#include "display-text/CVFormat.hpp"

namespace corvane {

namespace {

constexpr const char* removalTransferBlocker =
    "Pause is resumable; cancel or finish this model's transfer before removing its files.";

// Repair is asked separately because isUnfinishedTransferState sees only the download state.
bool controllerHoldsFiles(const DownloadController& controller) {
    return controller.isRepairing() || isUnfinishedTransferState(controller.state());
}

}  // namespace

bool isUnfinishedTransferState(const DownloadState& state) {
    const auto& value = state.value;
    return std::holds_alternative<DownloadState::Active>(value) || std::holds_alternative<DownloadState::Paused>(value) ||
           std::holds_alternative<DownloadState::Interrupted>(value) ||
           std::holds_alternative<DownloadState::Verifying>(value) ||
           std::holds_alternative<DownloadState::ResolvingIndex>(value) ||
           std::holds_alternative<DownloadState::AwaitingDestination>(value);
}

std::optional<std::string> localCopyRemovalBlocker(const LocalCopyRemovalSituation& situation,
                                                   const DiscoveredArtifact& copy) {
    // Has to come first: the rules below compare against the model, and an empty optional must not
    // be dereferenced.
    if (!copy.model) return "This folder is not identified as a supported model copy.";
    const ModelID& model = *copy.model;
    // A removal of any other copy blocks as well; the path comparison only chooses the sentence.
    if (situation.removalInFlight) {
        if (situation.removalInFlight->rootPath == copy.rootPath) return "This copy is being removed.";
        return "Wait for the current model removal to finish.";
    }
    if (situation.verificationInFlight) {
        if (*situation.verificationInFlight == copy.rootPath)
            return "Cancel or finish verification before removing this copy.";
        return "Wait for the current verification to finish.";
    }
    // An empty optional equals no model, so this rule passes when no chat is responding.
    if (situation.respondingModel == model)
        return "Stop the response before removing the model files it may be reading.";
    if (situation.isRecoveringDownloads) return "Wait for saved downloads to finish restoring.";
    for (const auto& issue : situation.recoveryIssues)
        if (issue.model == model) return "Resolve this model's saved download before removing a local copy.";
    if (auto draft = situation.drafts.find(model);
        draft != situation.drafts.end() && draft->second && controllerHoldsFiles(*draft->second))
        return removalTransferBlocker;
    for (const auto& [job, controller] : situation.jobs)
        if (controller && controller->model == model && controllerHoldsFiles(*controller)) return removalTransferBlocker;
    // These entries are judged by the job state in their summary, as they are not asked through a
    // controller.
    for (const auto& [job, pending] : situation.pending) {
        if (pending.state.plan.model != model) continue;
        switch (pending.summary.state) {
            case JobState::planned:
            case JobState::running:
            case JobState::paused:
            case JobState::verifying:
                return removalTransferBlocker;
            // Other states, such as cancelled, do not block; the loop goes on to the next pending
            // job.
            default:
                break;
        }
    }
    // An unset callback skips this rule.
    if (situation.storageProblem && situation.storageProblem(copy))
        return "Reconnect or re-add the storage location before removing this copy.";
    return std::nullopt;
}

std::string localCopyRemovalOutcomeText(const ArtifactRemovalReceipt& receipt,
                                        const std::optional<std::string>& cleanupProblem) {
    const std::string bytes =
        receipt.removedRegularFileBytes == 0 ? std::string("not measured") : CVFormat::bytes(receipt.removedRegularFileBytes);
    // Clamped before the cast, since a count above the signed 64-bit maximum would otherwise turn
    // negative.
    const auto entries = static_cast<std::int64_t>(std::min<std::uint64_t>(
        receipt.removedEntryCount, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    std::string text = "Removed " + bytes + " in " + CVFormat::integerFormatter(entries) + " items.";
    if (cleanupProblem)
        text += " The files are gone, but saved download cleanup needs attention: " + *cleanupProblem;
    return text;
}

}  // namespace corvane
