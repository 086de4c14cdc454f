// The chat screen's model over the application state: every lookup and operation goes to
// `AppModel`, and changes of the state, its installed models and its run controller become one
// `changed()` signal.
#pragma once

#include <memory>

#include "app/state/AppModel.hpp"
#include "ui/chat/ChatModel.hpp"

namespace corvane {

class AppChatModel : public ChatModel {
    Q_OBJECT

public:
    explicit AppChatModel(std::shared_ptr<AppModel> model, QObject* parent = nullptr);
    ~AppChatModel() override;

    static RunAvailability availability(ModelRunAvailability availability);
    static ConversationPanel panel(AppModel::ConversationPanel panel);
    static AppModel::ConversationPanel panel(ConversationPanel panel);
    static AppModel::SettingsSection section(SettingsSection section);

    const Conversation* conversation(const Uuid& conversationID) const override;
    std::optional<ConversationPanel> conversationPanel() const override;
    bool isCatalogLoading() const override;
    std::optional<CatalogEntry> catalogEntry(const ModelID& model) const override;
    RunAvailability runAvailability(const ModelID& model) const override;
    std::optional<BudgetPlan> budgetPlan(const Uuid& conversationID) const override;
    bool isTurnRunning(const Uuid& conversationID) const override;
    bool isStopping(const Uuid& conversationID) const override;
    bool canSend(const Uuid& conversationID) const override;
    bool canStartTurn(const Uuid& conversationID) const override;
    RunSnapshot runSnapshot(const Uuid& conversationID) const override;
    bool isRunLive() const override;
    std::optional<std::string> runningConversationNotice(const Uuid& conversationID) const override;
    std::optional<std::string> runPreparationError(const Uuid& conversationID) const override;
    std::optional<std::uint64_t> runPreparationBudgetTarget(const Uuid& conversationID) const override;
    bool isConversationLengthRefusal(const Uuid& conversationID) const override;
    std::string draft(const Uuid& conversationID) const override;
    std::optional<std::string> visualReviewNotice() const override;
    std::optional<std::string> conversationStorageError() const override;
    std::optional<std::string> conversationWriteError() const override;
    std::optional<std::string> conversationSizeNotice(const Uuid& id) const override;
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
    void chooseBudgetPreset(BudgetPlan::Preset preset, std::uint64_t budgetBytes, const Uuid& conversationID) override;
    void setDeterministicReadAhead(const Uuid& conversationID, bool automatic) override;

    std::vector<ModelPickerChoice> modelPickerChoices() const override;
    std::optional<RunnerCapabilities> runnerCapabilities(const ModelID& model) const override;
    std::int64_t responseTokenCeiling(const Uuid& conversationID) const override;
    void setModel(const ModelID& model, const Uuid& conversationID) override;
    void setDeterministicReadAheadLayers(std::optional<std::int64_t> layers, const Uuid& conversationID) override;
    void setMaximumNewTokens(std::int64_t tokens, const Uuid& conversationID) override;
    void setThinking(bool on, const Uuid& conversationID) override;
    void setExpertReadAhead(std::optional<std::int64_t> value, const Uuid& conversationID) override;
    void setExpertPoolSlots(std::optional<std::int64_t> value, const Uuid& conversationID) override;
    void renameConversation(const Uuid& conversationID, const std::string& title) override;
    void startVerification(const DiscoveredArtifact& copy, const ArtifactVerificationRequest& request,
                           ArtifactVerificationResumption resumption) override;

private:
    std::shared_ptr<AppModel> model_;
    std::uint64_t stateObserver_ = 0;
    std::uint64_t defaultsObserver_ = 0;
    std::uint64_t runObserver_ = 0;
    std::optional<std::uint64_t> installedObserver_;
};

}  // namespace corvane
