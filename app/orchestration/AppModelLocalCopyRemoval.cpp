// The state object's removal of a local model copy: the ordered refusals, the folder's removal by
// the installed models, the forgetting of the copy's transfers and the outcome sentence.
#include "app/orchestration/LocalCopyRemoval.hpp"
#include "app/state/AppModel.hpp"
#include "platform/errors/FailureDescription.hpp"

namespace corvane {

// Decides whether a local model copy may be deleted, has it deleted, and keeps one outcome
// sentence per root path. A removal first passes through removalBlocker, which gathers the current
// run, verification and transfer state for one check. A refusal is stored as the outcome and ends
// the request; otherwise the copy is marked as in flight and handed to the installed models. Their
// callback stores the result, clears the mark and then tells the caller.
std::optional<std::string> AppModel::removalBlocker(const DiscoveredArtifact& copy) const {
    std::optional<ModelID> respondingModel;
    const auto& state = run().snapshot().state;
    // A model counts as responding only while the run is Running or Validating and its
    // conversation can still be found; otherwise the check gets no responding model.
    if ((state.is<RunSnapshot::State::Running>() || state.is<RunSnapshot::State::Validating>()) &&
        runningConversationID.get()) {
        if (auto chat = conversation(*runningConversationID.get())) respondingModel = chat->settings.model;
    }
    const std::optional<std::string>& verifying = installed()->verificationInFlight();
    const LocalCopyRemovalSituation situation{
        localCopyRemovalInFlight.get(),
        verifying,
        respondingModel,
        isRecoveringDownloads.get(),
        downloadRecoveryIssues.get(),
        downloadDrafts.get(),
        downloadJobs.get(),
        pendingRestoredDownloads.get(),
        [this](const DiscoveredArtifact& candidate) { return installed()->storageAuthorityRefusal(candidate); }};
    return localCopyRemovalBlocker(situation, copy);
}

std::optional<std::string> AppModel::removalOutcome(const DiscoveredArtifact& copy) const {
    const auto& outcomes = localCopyRemovalOutcome.get();
    if (auto found = outcomes.find(copy.rootPath); found != outcomes.end()) return found->second;
    return std::nullopt;
}

void AppModel::removeLocalCopy(const DiscoveredArtifact& copy, std::function<void(bool)> completion) {
    if (!completion) completion = [](bool) {};
    if (auto blocker = removalBlocker(copy)) {
        localCopyRemovalOutcome.edit([&](auto& outcomes) { outcomes.insert_or_assign(copy.rootPath, *blocker); });
        completion(false);
        return;
    }
    // Set before removeCopy is called, because finish clears it and may run before this method
    // returns, as it does in the catch below.
    localCopyRemovalInFlight.set(copy);
    localCopyRemovalOutcome.edit([&](auto& outcomes) { outcomes.erase(copy.rootPath); });
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Copy and completion are captured by value because the callback can outlive this call. If the
    // state object is gone, completion still runs, with false.
    const auto finish = [weak, copy, completion](const std::optional<ArtifactRemovalReceipt>& receipt,
                                                 const std::exception_ptr& failure) {
        auto self = weak.lock();
        if (!self) {
            completion(false);
            return;
        }
        std::string outcome;
        bool removed = false;
        if (receipt && !failure) {
            // Transfers are forgotten only once a receipt exists. A problem here changes the
            // sentence, but the removal still counts as done.
            const auto cleanupProblem = self->forgetTransfers(copy);
            outcome = localCopyRemovalOutcomeText(*receipt, cleanupProblem);
            removed = true;
        } else {
            outcome = failure ? failureDescription(failure) : std::string("The copy was not removed.");
        }
        // The outcome and the cleared mark come before completion, so the caller sees the final
        // state.
        self->localCopyRemovalOutcome.edit([&](auto& outcomes) { outcomes.insert_or_assign(copy.rootPath, outcome); });
        self->localCopyRemovalInFlight.set(std::nullopt);
        completion(removed);
    };
    try {
        installed()->removeCopy(copy, finish);
    } catch (...) {
        // A throw takes the same path as a reported failure; otherwise the in-flight mark would
        // stay set.
        finish(std::nullopt, std::current_exception());
    }
}

}  // namespace corvane
