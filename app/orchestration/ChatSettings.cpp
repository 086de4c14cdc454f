// A chat's model and budget changes and the new-chat defaults.
#include "app/orchestration/ChatSettingsRules.hpp"
#include "app/state/AppModel.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {

bool AppModel::isModelRunnable(const ModelID& model) const {
    return runAvailability(model) == ModelRunAvailability::available;
}

bool AppModel::budgetFollowsPreset(const Conversation& conversation) const {
    const std::uint64_t budget = conversation.settings.memoryBudgetBytes;
    if (const auto defaultPlan = makeBudgetPlan(conversation.settings.model);
        defaultPlan && defaultPlan->budgetBytes == budget)
        return true;
    const std::optional<BudgetPlan> own = budgetPlan(conversation);
    return own && budgetIsPlanPreset(budget, *own);
}

void AppModel::setModel(const ModelID& model, const Uuid& id) {
    if (isTurnRunning(id) || !isModelRunnable(model)) return;
    const std::optional<RunnerCapabilities> runtime = modelRuntime(model);
    const std::optional<Conversation> chat = conversation(id);
    if (!runtime || !chat) return;
    const bool followsPreset = budgetFollowsPreset(*chat);
    const std::optional<BudgetPlan> newPlan = makeBudgetPlan(model);
    const std::optional<std::uint64_t> carried =
        carriedBudgetBytes(chat->settings.memoryBudgetBytes, followsPreset, newPlan);
    updateConversationInvalidatingSession(id, model, carried, *runtime);
    preparedWorkingSetReserves.edit([&](auto& map) { map.erase(id); });
    nextTurnReserves_.erase(id);
}

void AppModel::updateConversationSettings(std::uint64_t budgetBytes, const Uuid& id) {
    setMemoryBudget(budgetBytes, id);
    const std::optional<Conversation> chat = conversation(id);
    if (!chat) return;
    const std::optional<BudgetPlan> plan = budgetPlan(*chat);
    if (!plan || !plan->refusal()) {
        runPreparationBudgetTargets.edit([&](auto& map) { map.erase(id); });
        runPreparationErrors.edit([&](auto& map) { map.erase(id); });
    }
}

void AppModel::setDefaultModelForNewChats(const ModelID& model) {
    if (!isModelRunnable(model)) return;
    const std::optional<RunnerCapabilities> runtime = modelRuntime(model);
    if (!runtime) return;
    NewChatDefaults changed = defaults();
    changed.model = model;
    if (!runtime->supportedKnobs.contains("deterministicReadAheadLayers")) changed.deterministicReadAheadLayers.reset();
    setDefaults(std::move(changed));
}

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
    changed.budgetBytes[model.rawValue] = budgetBytes;
    setDefaults(std::move(changed));
}

}  // namespace corvane
