// A chat's model and budget changes and the new-chat defaults.
#include "app/orchestration/ChatSettingsRules.hpp"
#include "app/state/AppModel.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {

bool AppModel::isModelRunnable(const ModelID& model) const {
    return runAvailability(model) == ModelRunAvailability::available;
}

// The budget counts as following a preset when it equals the model's default plan budget or a
// preset of the chat's own plan. The two can differ, because the chat's plan also takes in its own
// settings and measured reserve.
bool AppModel::budgetFollowsPreset(const Conversation& conversation) const {
    const std::uint64_t budget = conversation.settings.memoryBudgetBytes;
    if (const auto defaultPlan = makeBudgetPlan(conversation.settings.model);
        defaultPlan && defaultPlan->budgetBytes == budget)
        return true;
    const std::optional<BudgetPlan> own = budgetPlan(conversation);
    return own && budgetIsPlanPreset(budget, *own);
}

// Does nothing while a turn runs, or when the model is not runnable, has no runtime, or the chat
// is gone. The budget moves in two steps: carriedBudgetBytes first gives one that suits the new
// model, then a preset the user chose, if there is one, is priced again from the new plan.
void AppModel::setModel(const ModelID& model, const Uuid& id) {
    if (isTurnRunning(id) || !isModelRunnable(model)) return;
    const std::optional<RunnerCapabilities> runtime = modelRuntime(model);
    const std::optional<Conversation> chat = conversation(id);
    if (!runtime || !chat) return;
    // Must be read before the update below, since it judges the old budget against the old model's
    // plan.
    const bool followsPreset = budgetFollowsPreset(*chat);
    const std::optional<BudgetPlan> newPlan = makeBudgetPlan(model);
    const std::optional<std::uint64_t> carried =
        carriedBudgetBytes(chat->settings.memoryBudgetBytes, followsPreset, newPlan);
    updateConversationInvalidatingSession(id, model, carried, *runtime);
    // These reserves belong to the previous model. They go before followBudgetPreset, whose plan
    // would otherwise put the old measurement into the new model's profile.
    preparedWorkingSetReserves.edit([&](auto& map) { map.erase(id); });
    nextTurnReserves_.erase(id);
    followBudgetPreset(id);
}

namespace {

// A budget the chat's plan now accepts clears the last preparation refusal.
void chatSettingsClearAdmittedRefusal(AppModel& model, const Uuid& id) {
    // Reads the chat again rather than taking it as an argument, so the plan is made with the
    // budget just stored. A chat without a plan has its refusal cleared too.
    const std::optional<Conversation> chat = model.conversation(id);
    if (!chat) return;
    const std::optional<BudgetPlan> plan = model.budgetPlan(*chat);
    if (!plan || !plan->refusal()) {
        model.runPreparationBudgetTargets.edit([&](auto& map) { map.erase(id); });
        model.runPreparationErrors.edit([&](auto& map) { map.erase(id); });
    }
}

}  // namespace

void AppModel::updateConversationSettings(std::uint64_t budgetBytes, const Uuid& id) {
    // A budget set by hand stays as set (setMemoryBudget drops a chosen preset).
    setMemoryBudget(budgetBytes, id);
    chatSettingsClearAdmittedRefusal(*this, id);
}

// The choice is stored before it is priced, so it is kept even when no plan can give a figure yet;
// a later followBudgetPreset then applies it.
void AppModel::chooseBudgetPreset(BudgetPlan::Preset preset, const Uuid& id) {
    if (isTurnRunning(id) || !conversation(id)) return;
    budgetPresets_.insert_or_assign(id, preset);
    followBudgetPreset(id);
    chatSettingsClearAdmittedRefusal(*this, id);
}

std::optional<BudgetPlan::Preset> AppModel::chosenBudgetPreset(const Uuid& id) const {
    const auto found = budgetPresets_.find(id);
    if (found == budgetPresets_.end()) return std::nullopt;
    return found->second;
}

// Turns the chosen preset into bytes by the chat's current plan. A chat without a chosen preset,
// or with a turn running, keeps its budget.
void AppModel::followBudgetPreset(const Uuid& id) {
    const auto preset = chosenBudgetPreset(id);
    if (!preset || isTurnRunning(id)) return;
    const std::optional<Conversation> chat = conversation(id);
    if (!chat) return;
    const std::optional<BudgetPlan> plan = budgetPlan(*chat);
    if (!plan) return;
    const std::uint64_t figure = plan->budgetBytesFor(*preset);
    // A plan made before the copy's figures are read may price a preset at 0: the chat keeps its
    // budget and follows the preset once the plan has its figures (the draft or the send prices it).
    if (figure == 0) return;
    // An equal figure skips updateConversation, which would stamp the chat, write its file and
    // re-sort the list for no change.
    if (figure != chat->settings.memoryBudgetBytes)
        updateConversation(id, [figure](Conversation& c) { c.settings.memoryBudgetBytes = figure; });
}

// The pricing calls come first because followBudgetPreset reads the plan as it stands at that
// moment. Without a chosen preset the turn is not priced here.
void AppModel::followBudgetPresetFor(const Uuid& id, const Conversation& turn) {
    if (!chosenBudgetPreset(id)) return;
    learnTurnPricing(turn);
    priceTurn(id, turn, 0);
    followBudgetPreset(id);
}

void AppModel::setDefaultModelForNewChats(const ModelID& model) {
    if (!isModelRunnable(model)) return;
    const std::optional<RunnerCapabilities> runtime = modelRuntime(model);
    if (!runtime) return;
    NewChatDefaults changed = defaults();
    changed.model = model;
    // The read-ahead default is shared by new chats of any model, so it is dropped when the new
    // default model's runner lacks that knob.
    if (!runtime->supportedKnobs.contains("deterministicReadAheadLayers")) changed.deterministicReadAheadLayers.reset();
    setDefaults(std::move(changed));
}

// A budget the plan refuses leaves the defaults untouched and sets a message naming the allowed
// range. With no plan there are no limits to compare with, and the figure is stored as given.
void AppModel::setDefaultBudget(std::uint64_t budgetBytes, const ModelID& model) {
    if (const std::optional<BudgetPlan> plan = makeBudgetPlan(model)) {
        if (BudgetPlan::refusal(budgetBytes, plan->deviceCeilingBytes, plan->profile)) {
            defaultsEntryRefusal.set(
                "A budget of " + CVFormat::bytes(budgetBytes) + " cannot be the new-chat default for " +
                plan->modelName + ": it must lie between the plan minimum of " +
                CVFormat::bytes(plan->profile.planMinimumBytes()) + " and this device's ceiling of " +
                CVFormat::bytes(plan->deviceCeilingBytes) + ".");
            return;
        }
    }
    NewChatDefaults changed = defaults();
    // Budgets are kept per model, so the defaults of other models stay as they are.
    changed.budgetBytes[model.rawValue] = budgetBytes;
    setDefaults(std::move(changed));
}

}  // namespace corvane
