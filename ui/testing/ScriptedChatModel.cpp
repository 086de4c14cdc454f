/*
 * Turns the test's fields into the answers a chat view asks for, and the view's calls into lines
 * of text. Lookups by conversation or model search a container and fall back when the key is
 * missing, for example to available, an empty draft, the default ceiling or no value. The run is
 * one shared state: `run`, `runningConversation` and `stopping` decide what the run questions
 * answer for a conversation. Operations append to `calls` first; a few then change a field,
 * publish or run a hook, and for the rest the test changes the fields and calls publish() itself.
 */
#include "ui/testing/ScriptedChatModel.hpp"

#include <algorithm>

#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane {

// These words end up in the logged calls that tests compare, so changing one changes the expected
// lines. A panel added to the enum needs its own branch here, since whatever is not chatSettings
// reads as "instruments".
std::string rawValue(ChatModel::ConversationPanel panel) {
    return panel == ChatModel::ConversationPanel::chatSettings ? "chatSettings" : "instruments";
}

std::string rawValue(ChatModel::SettingsSection section) {
    switch (section) {
        case ChatModel::SettingsSection::general:
            return "general";
        case ChatModel::SettingsSection::storage:
            return "storage";
        case ChatModel::SettingsSection::models:
            return "models";
        case ChatModel::SettingsSection::downloads:
            return "downloads";
        case ChatModel::SettingsSection::about:
            return "about";
    }
    // Reached just for a value outside the listed sections. The switch has no default, which lets
    // the compiler warn when a new section is not handled.
    return "";
}

// The returned reference points into the `conversations` vector, so adding another conversation
// can invalidate it: finish the edits, or keep the ID, before the next call. Nothing is published
// here.
Conversation& ScriptedChatModel::addConversation(const std::string& title, const ModelID& model) {
    Conversation conversation;
    conversation.id = Uuid::random();
    conversation.title = title;
    conversation.settings.model = model;
    conversations.push_back(std::move(conversation));
    return conversations.back();
}

// The pointer leads into `conversations` and lasts until that vector grows or is changed. Null
// means that the ID is unknown, which canStartTurn() relies on.
const Conversation* ScriptedChatModel::conversation(const Uuid& conversationID) const {
    const auto found = std::find_if(conversations.begin(), conversations.end(),
                                    [&](const Conversation& c) { return c.id == conversationID; });
    return found == conversations.end() ? nullptr : &*found;
}

std::optional<CatalogEntry> ScriptedChatModel::catalogEntry(const ModelID& model) const {
    const auto found = catalog.find(model);
    if (found == catalog.end()) return std::nullopt;
    return found->second;
}

ChatModel::RunAvailability ScriptedChatModel::runAvailability(const ModelID& model) const {
    const auto found = availability.find(model);
    return found == availability.end() ? RunAvailability::available : found->second;
}

std::optional<BudgetPlan> ScriptedChatModel::budgetPlan(const Uuid& conversationID) const {
    const auto found = plans.find(conversationID);
    if (found == plans.end()) return std::nullopt;
    return found->second;
}

// Needs both an owner and a live run. With no running conversation set, the comparison with the
// empty optional is false, even if `run` is live.
bool ScriptedChatModel::isTurnRunning(const Uuid& conversationID) const {
    return runningConversation == conversationID && run.state.isLive();
}

// Does not look at whether the run is live, so a test that ends the run must also reset
// `stopping`.
bool ScriptedChatModel::isStopping(const Uuid& conversationID) const {
    return runningConversation == conversationID && stopping;
}

bool ScriptedChatModel::canSend(const Uuid& conversationID) const { return !cannotSend.contains(conversationID); }

// A live run blocks a new turn in all conversations, not just in its own. Unlike canSend(), which
// accepts an ID it has never seen, this also requires the conversation to exist.
bool ScriptedChatModel::canStartTurn(const Uuid& conversationID) const {
    if (run.state.isLive() || conversation(conversationID) == nullptr) return false;
    return canSend(conversationID);
}

RunSnapshot ScriptedChatModel::runSnapshot(const Uuid& conversationID) const {
    // Other conversations get a default snapshot, so the run's figures show up just where the run
    // belongs.
    if (runningConversation == conversationID) return run;
    return RunSnapshot{};
}

std::optional<std::string> ScriptedChatModel::runningConversationNotice(const Uuid& conversationID) const {
    // The conversation that owns the run gets no notice about itself. With no owner set, the
    // scripted notice goes to whichever conversation asks.
    if (runningConversation == conversationID) return std::nullopt;
    return runningNotice;
}

std::optional<std::string> ScriptedChatModel::runPreparationError(const Uuid& conversationID) const {
    const auto found = preparationErrors.find(conversationID);
    if (found == preparationErrors.end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint64_t> ScriptedChatModel::runPreparationBudgetTarget(const Uuid& conversationID) const {
    const auto found = preparationBudgetTargets.find(conversationID);
    if (found == preparationBudgetTargets.end()) return std::nullopt;
    return found->second;
}

bool ScriptedChatModel::isConversationLengthRefusal(const Uuid& conversationID) const {
    // A refusal counts just while a preparation error is set for the same conversation. Adding the
    // ID to `lengthRefusals` alone still answers false.
    return lengthRefusals.contains(conversationID) && preparationErrors.contains(conversationID);
}

std::string ScriptedChatModel::draft(const Uuid& conversationID) const {
    const auto found = drafts.find(conversationID);
    return found == drafts.end() ? std::string() : found->second;
}

std::optional<DiscoveredArtifact> ScriptedChatModel::preferredArtifact(const ModelID& model) const {
    const auto found = installed.find(model);
    if (found == installed.end()) return std::nullopt;
    return found->second;
}

void ScriptedChatModel::setConversationPanel(std::optional<ConversationPanel> value) {
    calls.push_back("setConversationPanel " + (value ? rawValue(*value) : std::string("none")));
    // The field changes before publish(), so a view that reads the panel again on the signal sees
    // the new value. Setting the same panel twice logs and publishes twice.
    panel = value;
    publish();
}

void ScriptedChatModel::openSettings(SettingsSection section) { calls.push_back("openSettings " + rawValue(section)); }

void ScriptedChatModel::setDraft(const std::string& text, const Uuid& conversationID) {
    calls.push_back("setDraft " + text);
    // Stored before the hook runs, so the hook can read the new draft or replace it. No change is
    // published; a hook that mimics the application does that itself. The log line leaves out the
    // conversation, which the hook receives.
    drafts[conversationID] = text;
    if (onSetDraft) onSetDraft(text, conversationID);
}

// The draft stays and no run starts. A test that needs either effect sets the fields after the
// call.
void ScriptedChatModel::sendPrompt(const std::string& text, const Uuid&) { calls.push_back("sendPrompt " + text); }

void ScriptedChatModel::retryTurn(const Uuid&) { calls.push_back("retryTurn"); }

void ScriptedChatModel::stop() {
    calls.push_back("stop");
    // `stopping` and `run` are unchanged unless this hook changes them.
    if (onStop) onStop();
}

void ScriptedChatModel::openRunningConversation() { calls.push_back("openRunningConversation"); }

void ScriptedChatModel::startNewChat(const ModelID& model) { calls.push_back("startNewChat " + model.rawValue); }

void ScriptedChatModel::updateConversationSettings(std::uint64_t memoryBudgetBytes, const Uuid&) {
    calls.push_back("updateConversationSettings " + std::to_string(memoryBudgetBytes));
}

void ScriptedChatModel::setDeterministicReadAhead(const Uuid&, bool automatic) {
    calls.push_back(std::string("setDeterministicReadAhead ") + (automatic ? "auto" : "off"));
}

namespace {
// Keeps "no value" apart from zero in the log: none gives "auto" and 0 gives "0".
std::string scriptedOptionalNumber(std::optional<std::int64_t> value) {
    return value ? std::to_string(*value) : std::string("auto");
}
}  // namespace

std::optional<RunnerCapabilities> ScriptedChatModel::runnerCapabilities(const ModelID& model) const {
    const auto found = runtimes.find(model);
    if (found == runtimes.end()) return std::nullopt;
    return found->second;
}

std::int64_t ScriptedChatModel::responseTokenCeiling(const Uuid& conversationID) const {
    const auto found = ceilings.find(conversationID);
    // A ceiling set for the chat wins, even one of zero; without an entry the answer is
    // `defaultCeiling`, 4096 unless the test changes it.
    return found == ceilings.end() ? defaultCeiling : found->second;
}

void ScriptedChatModel::setModel(const ModelID& model, const Uuid&) { calls.push_back("setModel " + model.rawValue); }

void ScriptedChatModel::setDeterministicReadAheadLayers(std::optional<std::int64_t> layers, const Uuid&) {
    calls.push_back("setDeterministicReadAheadLayers " + scriptedOptionalNumber(layers));
}

void ScriptedChatModel::setMaximumNewTokens(std::int64_t tokens, const Uuid&) {
    calls.push_back("setMaximumNewTokens " + std::to_string(tokens));
}

void ScriptedChatModel::setThinking(bool on, const Uuid&) {
    calls.push_back(std::string("setThinking ") + (on ? "on" : "off"));
}

void ScriptedChatModel::setExpertReadAhead(std::optional<std::int64_t> value, const Uuid&) {
    calls.push_back("setExpertReadAhead " + scriptedOptionalNumber(value));
}

void ScriptedChatModel::setExpertPoolSlots(std::optional<std::int64_t> value, const Uuid&) {
    calls.push_back("setExpertPoolSlots " + scriptedOptionalNumber(value));
}

void ScriptedChatModel::renameConversation(const Uuid&, const std::string& title) {
    calls.push_back("renameConversation " + title);
}

void ScriptedChatModel::startVerification(const DiscoveredArtifact& copy, const ArtifactVerificationRequest& request,
                                          ArtifactVerificationResumption resumption) {
    // A full check of "/media/Archive/kimi" that may resume logs "startVerification
    // /media/Archive/kimi full resumeIfPossible". The later words carry their own leading space,
    // which has to stay for the line to match. `installed` is not updated with a result.
    calls.push_back(
        "startVerification " + copy.rootPath + (request.isFull() ? " full" : " spotCheck") +
        (resumption == ArtifactVerificationResumption::resumeIfPossible ? " resumeIfPossible" : " fromScratch"));
}

}  // namespace corvane
