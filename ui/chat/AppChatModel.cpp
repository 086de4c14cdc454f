#include "ui/chat/AppChatModel.hpp"

#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane {

AppChatModel::AppChatModel(std::shared_ptr<AppModel> model, QObject* parent)
    : ChatModel(parent), model_(std::move(model)) {
    stateObserver_ = model_->observation().addObserver([this] { Q_EMIT changed(); });
    defaultsObserver_ = model_->defaultsObservation().addObserver([this] { Q_EMIT changed(); });
    runObserver_ = model_->run().addObserver([this](RunController::Property) { Q_EMIT changed(); });
    if (model_->installed())
        installedObserver_ = model_->installed()->observation().addObserver([this] { Q_EMIT changed(); });
}

AppChatModel::~AppChatModel() {
    model_->observation().removeObserver(stateObserver_);
    model_->defaultsObservation().removeObserver(defaultsObserver_);
    model_->run().removeObserver(runObserver_);
    if (installedObserver_) model_->installed()->observation().removeObserver(*installedObserver_);
}

ChatModel::RunAvailability AppChatModel::availability(ModelRunAvailability availability) {
    using A = ModelRunAvailability;
    switch (availability) {
        case A::available:
            return RunAvailability::available;
        case A::missingFromCatalog:
            return RunAvailability::missingFromCatalog;
        case A::notFoundByScan:
            return RunAvailability::notFoundByScan;
        case A::storageUnavailable:
            return RunAvailability::storageUnavailable;
        case A::incompleteArtifact:
            return RunAvailability::incompleteArtifact;
        case A::unverifiedArtifact:
            return RunAvailability::unverifiedArtifact;
        case A::runtimeUnavailable:
            return RunAvailability::runtimeUnavailable;
        case A::runtimeFilesUnavailable:
            return RunAvailability::runtimeFilesUnavailable;
        case A::unrecognizedArtifact:
            return RunAvailability::unrecognizedArtifact;
    }
    return RunAvailability::unrecognizedArtifact;
}

ChatModel::ConversationPanel AppChatModel::panel(AppModel::ConversationPanel panel) {
    return panel == AppModel::ConversationPanel::instruments ? ConversationPanel::instruments
                                                             : ConversationPanel::chatSettings;
}

AppModel::ConversationPanel AppChatModel::panel(ConversationPanel panel) {
    return panel == ConversationPanel::instruments ? AppModel::ConversationPanel::instruments
                                                   : AppModel::ConversationPanel::chatSettings;
}

AppModel::SettingsSection AppChatModel::section(SettingsSection section) {
    switch (section) {
        case SettingsSection::general:
            return AppModel::SettingsSection::general;
        case SettingsSection::storage:
            return AppModel::SettingsSection::storage;
        case SettingsSection::models:
            return AppModel::SettingsSection::models;
        case SettingsSection::downloads:
            return AppModel::SettingsSection::downloads;
        case SettingsSection::about:
            return AppModel::SettingsSection::about;
    }
    return AppModel::SettingsSection::general;
}

const Conversation* AppChatModel::conversation(const Uuid& conversationID) const {
    for (const Conversation& chat : model_->conversations.get())
        if (chat.id == conversationID) return &chat;
    return nullptr;
}

std::optional<ChatModel::ConversationPanel> AppChatModel::conversationPanel() const {
    const auto& current = model_->conversationPanel.get();
    if (!current) return std::nullopt;
    return panel(*current);
}

bool AppChatModel::isCatalogLoading() const { return model_->isCatalogLoading(); }

std::optional<CatalogEntry> AppChatModel::catalogEntry(const ModelID& model) const {
    return model_->catalogEntry(model);
}

ChatModel::RunAvailability AppChatModel::runAvailability(const ModelID& model) const {
    return availability(model_->runAvailability(model));
}

std::optional<BudgetPlan> AppChatModel::budgetPlan(const Uuid& conversationID) const {
    const Conversation* chat = conversation(conversationID);
    if (chat == nullptr) return std::nullopt;
    return model_->budgetPlan(*chat);
}

bool AppChatModel::isTurnRunning(const Uuid& conversationID) const { return model_->isTurnRunning(conversationID); }
bool AppChatModel::isStopping(const Uuid& conversationID) const { return model_->isStopping(conversationID); }

bool AppChatModel::canSend(const Uuid& conversationID) const {
    const Conversation* chat = conversation(conversationID);
    return chat != nullptr && model_->canSend(*chat);
}

bool AppChatModel::canStartTurn(const Uuid& conversationID) const { return model_->canSendNow(conversationID); }
RunSnapshot AppChatModel::runSnapshot(const Uuid& conversationID) const { return model_->runSnapshot(conversationID); }
bool AppChatModel::isRunLive() const { return model_->run().snapshot().state.isLive(); }

std::optional<std::string> AppChatModel::runningConversationNotice(const Uuid& conversationID) const {
    return model_->runningConversationNotice(conversationID);
}
std::optional<std::string> AppChatModel::runPreparationError(const Uuid& conversationID) const {
    return model_->runPreparationError(conversationID);
}
std::optional<std::uint64_t> AppChatModel::runPreparationBudgetTarget(const Uuid& conversationID) const {
    return model_->runPreparationBudgetTarget(conversationID);
}
bool AppChatModel::isConversationLengthRefusal(const Uuid& conversationID) const {
    return model_->isConversationLengthRefusal(conversationID);
}

std::string AppChatModel::draft(const Uuid& conversationID) const {
    const auto& drafts = model_->drafts.get();
    const auto found = drafts.find(conversationID);
    return found == drafts.end() ? std::string() : found->second;
}

std::optional<std::string> AppChatModel::visualReviewNotice() const { return model_->visualReviewNotice.get(); }
std::optional<std::string> AppChatModel::conversationStorageError() const {
    return model_->conversationStorageError.get();
}
std::optional<std::string> AppChatModel::conversationWriteError() const { return model_->conversationWriteError.get(); }

std::optional<std::string> AppChatModel::conversationSizeNotice(const Uuid& id) const {
    const auto& notices = model_->conversationSizeNotices.get();
    const auto found = notices.find(id);
    if (found == notices.end()) return std::nullopt;
    return found->second;
}

std::optional<DiscoveredArtifact> AppChatModel::preferredArtifact(const ModelID& model) const {
    if (!model_->installed()) return std::nullopt;
    return model_->installed()->preferredArtifact(model);
}

void AppChatModel::setConversationPanel(std::optional<ConversationPanel> chosen) {
    model_->setConversationPanel(chosen ? std::optional(panel(*chosen)) : std::nullopt);
}

void AppChatModel::openSettings(SettingsSection chosen) { model_->openSettings(section(chosen)); }
void AppChatModel::setDraft(const std::string& text, const Uuid& conversationID) {
    model_->setDraft(text, conversationID);
}
void AppChatModel::sendPrompt(const std::string& text, const Uuid& conversationID) {
    model_->sendPrompt(text, conversationID);
}
void AppChatModel::retryTurn(const Uuid& conversationID) { model_->retryTurn(conversationID); }

void AppChatModel::stop() {
    if (isRunLive()) model_->run().stop();
}

void AppChatModel::openRunningConversation() { model_->openRunningConversation(); }
void AppChatModel::startNewChat(const ModelID& model) { model_->startNewChat(model); }
void AppChatModel::updateConversationSettings(std::uint64_t memoryBudgetBytes, const Uuid& conversationID) {
    model_->updateConversationSettings(memoryBudgetBytes, conversationID);
}
void AppChatModel::chooseBudgetPreset(BudgetPlan::Preset preset, std::uint64_t, const Uuid& conversationID) {
    model_->chooseBudgetPreset(preset, conversationID);
}
void AppChatModel::setDeterministicReadAhead(const Uuid& conversationID, bool automatic) {
    model_->resetDeterministicReadAhead(automatic, conversationID);
}

std::vector<ChatModel::ModelPickerChoice> AppChatModel::modelPickerChoices() const {
    std::vector<ModelPickerChoice> choices;
    for (const auto& choice : model_->modelPickerChoices())
        choices.push_back({choice.id, choice.modelID, choice.displayName, availability(choice.availability)});
    return choices;
}

std::optional<RunnerCapabilities> AppChatModel::runnerCapabilities(const ModelID& model) const {
    return model_->modelRuntime(model);
}

std::int64_t AppChatModel::responseTokenCeiling(const Uuid& conversationID) const {
    const Conversation* chat = conversation(conversationID);
    return chat == nullptr ? 1 : model_->responseTokenCeiling(*chat);
}

void AppChatModel::setModel(const ModelID& model, const Uuid& conversationID) {
    model_->setModel(model, conversationID);
}
void AppChatModel::setDeterministicReadAheadLayers(std::optional<std::int64_t> layers, const Uuid& conversationID) {
    model_->setDeterministicReadAheadLayers(layers, conversationID);
}
void AppChatModel::setMaximumNewTokens(std::int64_t tokens, const Uuid& conversationID) {
    model_->setMaximumNewTokens(tokens, conversationID);
}
void AppChatModel::setThinking(bool on, const Uuid& conversationID) { model_->setThinking(on, conversationID); }
void AppChatModel::setExpertReadAhead(std::optional<std::int64_t> value, const Uuid& conversationID) {
    model_->setExpertReadAhead(value, conversationID);
}
void AppChatModel::setExpertPoolSlots(std::optional<std::int64_t> value, const Uuid& conversationID) {
    model_->setExpertPoolSlots(value, conversationID);
}
void AppChatModel::renameConversation(const Uuid& conversationID, const std::string& title) {
    model_->renameConversation(conversationID, title);
}

void AppChatModel::startVerification(const DiscoveredArtifact& copy, const ArtifactVerificationRequest& request,
                                     ArtifactVerificationResumption resumption) {
    if (model_->installed()) model_->installed()->startVerification(copy, request, resumption);
}

}  // namespace corvane
