// The chat screen's one view of the application state: the lookups it reads and the operations it
// calls, with a signal whenever anything it reads may have changed. The application backs it with
// its central state; tests use a scripted stand-in.
#pragma once

#include <QObject>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "conversations/documents/Conversation.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "platform/text/Uuid.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "verification/verifier/ArtifactVerificationRequest.hpp"

namespace corvane {

// Whether a verification resumes a paused pass (the verifier's own header is heavy).
enum class ArtifactVerificationResumption;

class ChatModel : public QObject {
    Q_OBJECT

public:
    // The side panel shown beside the chat.
    enum class ConversationPanel { chatSettings, instruments };
    // A section of the settings window.
    enum class SettingsSection { general, storage, models, downloads, about };
    // Why a model can or cannot run now.
    enum class RunAvailability {
        available,
        missingFromCatalog,
        notFoundByScan,
        storageUnavailable,
        incompleteArtifact,
        unverifiedArtifact,
        runtimeUnavailable,
        runtimeFilesUnavailable,
        unrecognizedArtifact,
    };

    explicit ChatModel(QObject* parent = nullptr) : QObject(parent) {}
    ~ChatModel() override = default;

    // Lookups. The conversation pointer stays valid until the model next changes.
    virtual const Conversation* conversation(const Uuid& conversationID) const = 0;
    virtual std::optional<ConversationPanel> conversationPanel() const = 0;
    virtual bool isCatalogLoading() const = 0;
    virtual std::optional<CatalogEntry> catalogEntry(const ModelID& model) const = 0;
    virtual RunAvailability runAvailability(const ModelID& model) const = 0;
    virtual std::optional<BudgetPlan> budgetPlan(const Uuid& conversationID) const = 0;
    virtual bool isTurnRunning(const Uuid& conversationID) const = 0;
    virtual bool isStopping(const Uuid& conversationID) const = 0;
    virtual bool canSend(const Uuid& conversationID) const = 0;
    virtual bool canStartTurn(const Uuid& conversationID) const = 0;
    // The run's snapshot when it belongs to this conversation, else an idle one.
    virtual RunSnapshot runSnapshot(const Uuid& conversationID) const = 0;
    // Validating or running, whichever chat the run belongs to.
    virtual bool isRunLive() const = 0;
    virtual std::optional<std::string> runningConversationNotice(const Uuid& conversationID) const = 0;
    virtual std::optional<std::string> runPreparationError(const Uuid& conversationID) const = 0;
    virtual std::optional<std::uint64_t> runPreparationBudgetTarget(const Uuid& conversationID) const = 0;
    virtual bool isConversationLengthRefusal(const Uuid& conversationID) const = 0;
    // The unsent text of a chat; empty when it has none.
    virtual std::string draft(const Uuid& conversationID) const = 0;
    virtual std::optional<std::string> visualReviewNotice() const = 0;
    virtual std::optional<std::string> conversationStorageError() const = 0;
    virtual std::optional<std::string> conversationWriteError() const = 0;
    // Words saying the chat's file is near the size a chat can keep; none by default.
    virtual std::optional<std::string> conversationSizeNotice(const Uuid&) const { return std::nullopt; }
    // The installed copy of a model that verification and runs prefer; none when none is installed.
    virtual std::optional<DiscoveredArtifact> preferredArtifact(const ModelID& model) const = 0;

    // Operations.
    virtual void setConversationPanel(std::optional<ConversationPanel> panel) = 0;
    virtual void openSettings(SettingsSection section) = 0;
    virtual void setDraft(const std::string& text, const Uuid& conversationID) = 0;
    virtual void sendPrompt(const std::string& text, const Uuid& conversationID) = 0;
    virtual void retryTurn(const Uuid& conversationID) = 0;
    // Asks the live run to stop after its current step; does nothing when no run is live.
    virtual void stop() = 0;
    virtual void openRunningConversation() = 0;
    virtual void startNewChat(const ModelID& model) = 0;
    virtual void updateConversationSettings(std::uint64_t memoryBudgetBytes, const Uuid& conversationID) = 0;
    // The chat's budget becomes `preset` (now `budgetBytes`) and keeps following it as the chat and
    // its draft change, until a budget is set by hand. By default the figure is set as it stands.
    virtual void chooseBudgetPreset(BudgetPlan::Preset preset, std::uint64_t budgetBytes, const Uuid& conversationID) {
        (void)preset;
        updateConversationSettings(budgetBytes, conversationID);
    }
    virtual void setDeterministicReadAhead(const Uuid& conversationID, bool automatic) = 0;

    // A chat's settings, its title and the verification of a copy.

    // One model the chat model pickers offer.
    struct ModelPickerChoice {
        std::string id;
        std::optional<ModelID> modelID;
        std::string displayName;
        RunAvailability availability = RunAvailability::available;
        bool operator==(const ModelPickerChoice&) const = default;
    };
    // The models a chat may switch to, in the order to offer them.
    virtual std::vector<ModelPickerChoice> modelPickerChoices() const = 0;
    // The capabilities of the runtime registered for a model; none when it has none.
    virtual std::optional<RunnerCapabilities> runnerCapabilities(const ModelID& model) const = 0;
    // The largest response length the chat may state, never below 1.
    virtual std::int64_t responseTokenCeiling(const Uuid& conversationID) const = 0;
    // Each edit stores the conversation and re-sorts the list; an identifier of no chat changes nothing.
    virtual void setModel(const ModelID& model, const Uuid& conversationID) = 0;
    virtual void setDeterministicReadAheadLayers(std::optional<std::int64_t> layers, const Uuid& conversationID) = 0;
    virtual void setMaximumNewTokens(std::int64_t tokens, const Uuid& conversationID) = 0;
    // Stores the reasoning effort "high" for on, "off" for off.
    virtual void setThinking(bool on, const Uuid& conversationID) = 0;
    virtual void setExpertReadAhead(std::optional<std::int64_t> value, const Uuid& conversationID) = 0;
    virtual void setExpertPoolSlots(std::optional<std::int64_t> value, const Uuid& conversationID) = 0;
    // A trimmed, non-blank title becomes the chat's own; the chat's update time moves either way.
    virtual void renameConversation(const Uuid& conversationID, const std::string& title) = 0;
    // Starts verifying an installed copy; progress and outcome land in the installed models.
    virtual void startVerification(const DiscoveredArtifact& copy, const ArtifactVerificationRequest& request,
                                   ArtifactVerificationResumption resumption) = 0;

Q_SIGNALS:
    // Anything the lookups answer may have changed.
    void changed();
};

// The reason a model is unavailable ("Not in the current catalog", ...); none when it is available.
std::optional<std::string> runUnavailableText(ChatModel::RunAvailability availability);

}  // namespace corvane
