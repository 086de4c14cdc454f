// A chat model for tests and screenshots: every lookup answers from a public field the test sets,
// every operation is logged as one line ("sendPrompt <text>", "stop", ...) and changes nothing
// unless the test scripts it. `publish()` announces a change the way the application does.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/chat/ChatModel.hpp"

namespace corvane {

class ScriptedChatModel : public ChatModel {
public:
    explicit ScriptedChatModel(QObject* parent = nullptr) : ChatModel(parent) {}

    // State the lookups answer from.
    std::vector<Conversation> conversations;
    std::optional<ConversationPanel> panel;
    bool catalogLoading = false;
    std::map<ModelID, CatalogEntry> catalog;
    // Models without an entry here are available.
    std::map<ModelID, RunAvailability> availability;
    std::map<Uuid, BudgetPlan> plans;
    // The conversation the run belongs to, and the run's snapshot.
    std::optional<Uuid> runningConversation;
    RunSnapshot run;
    bool stopping = false;
    // Conversations that may not send (model removed, unavailable, plan refused).
    std::set<Uuid> cannotSend;
    std::optional<std::string> runningNotice;
    std::map<Uuid, std::string> preparationErrors;
    std::map<Uuid, std::uint64_t> preparationBudgetTargets;
    std::set<Uuid> lengthRefusals;
    std::map<Uuid, std::string> drafts;
    std::optional<std::string> reviewNotice;
    std::optional<std::string> storageError;
    std::optional<std::string> writeError;
    std::map<ModelID, DiscoveredArtifact> installed;

    std::vector<ModelPickerChoice> pickerChoices;
    // Models without an entry here have no runtime.
    std::map<ModelID, RunnerCapabilities> runtimes;
    // Chats without an entry here have this ceiling.
    std::map<Uuid, std::int64_t> ceilings;
    std::int64_t defaultCeiling = 4096;

    // Every operation called, in order.
    std::vector<std::string> calls;
    // Optional scripts run after an operation is logged (for example to mimic the application).
    std::function<void(const std::string& text, const Uuid& conversationID)> onSetDraft;
    std::function<void()> onStop;

    // Emits changed().
    void publish() { Q_EMIT changed(); }
    Conversation& addConversation(const std::string& title, const ModelID& model);

    const Conversation* conversation(const Uuid& conversationID) const override;
    std::optional<ConversationPanel> conversationPanel() const override { return panel; }
    bool isCatalogLoading() const override { return catalogLoading; }
    std::optional<CatalogEntry> catalogEntry(const ModelID& model) const override;
    RunAvailability runAvailability(const ModelID& model) const override;
    std::optional<BudgetPlan> budgetPlan(const Uuid& conversationID) const override;
    bool isTurnRunning(const Uuid& conversationID) const override;
    bool isStopping(const Uuid& conversationID) const override;
    bool canSend(const Uuid& conversationID) const override;
    bool canStartTurn(const Uuid& conversationID) const override;
    RunSnapshot runSnapshot(const Uuid& conversationID) const override;
    bool isRunLive() const override { return run.state.isLive(); }
    std::optional<std::string> runningConversationNotice(const Uuid& conversationID) const override;
    std::optional<std::string> runPreparationError(const Uuid& conversationID) const override;
    std::optional<std::uint64_t> runPreparationBudgetTarget(const Uuid& conversationID) const override;
    bool isConversationLengthRefusal(const Uuid& conversationID) const override;
    std::string draft(const Uuid& conversationID) const override;
    std::optional<std::string> visualReviewNotice() const override { return reviewNotice; }
    std::optional<std::string> conversationStorageError() const override { return storageError; }
    std::optional<std::string> conversationWriteError() const override { return writeError; }
    std::optional<DiscoveredArtifact> preferredArtifact(const ModelID& model) const override;

    void setConversationPanel(std::optional<ConversationPanel> panel) override;
    void openSettings(SettingsSection section) override;
    void setDraft(const std::string& text, const Uuid& conversationID) override;
    void sendPrompt(const std::string& text, const Uuid& conversationID) override;
    void retryTurn(const Uuid& conversationID) override;
    void stop() override;
    void openRunningConversation() override;
    void startNewChat(const ModelID& model) override;
    void updateConversationSettings(std::uint64_t memoryBudgetBytes, const Uuid& conversationID) override;
    void setDeterministicReadAhead(const Uuid& conversationID, bool automatic) override;

    std::vector<ModelPickerChoice> modelPickerChoices() const override { return pickerChoices; }
    std::optional<RunnerCapabilities> runnerCapabilities(const ModelID& model) const override;
    std::int64_t responseTokenCeiling(const Uuid& conversationID) const override;
    // Logged as "setModel <model>", "setMaximumNewTokens <n>", "setThinking on|off", the optional
    // knobs with "auto" for none, "renameConversation <title>" and
    // "startVerification <root path> full|spotCheck resumeIfPossible|fromScratch".
    void setModel(const ModelID& model, const Uuid& conversationID) override;
    void setDeterministicReadAheadLayers(std::optional<std::int64_t> layers, const Uuid& conversationID) override;
    void setMaximumNewTokens(std::int64_t tokens, const Uuid& conversationID) override;
    void setThinking(bool on, const Uuid& conversationID) override;
    void setExpertReadAhead(std::optional<std::int64_t> value, const Uuid& conversationID) override;
    void setExpertPoolSlots(std::optional<std::int64_t> value, const Uuid& conversationID) override;
    void renameConversation(const Uuid& conversationID, const std::string& title) override;
    void startVerification(const DiscoveredArtifact& copy, const ArtifactVerificationRequest& request,
                           ArtifactVerificationResumption resumption) override;
};

std::string rawValue(ChatModel::ConversationPanel panel);
std::string rawValue(ChatModel::SettingsSection section);

}  // namespace corvane
