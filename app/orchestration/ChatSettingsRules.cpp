/*
 * Works on plain values and keeps no state of its own. conformSettings is the common step that
 * fits settings to a runner, both for new chats and when an existing chat changes model.
 */
#include "app/orchestration/ChatSettingsRules.hpp"

#include <algorithm>
#include <string>

namespace corvane {

void conformSettings(ConversationSettings& settings, const RunnerCapabilities& capabilities) {
    // Both sides are raised to 1 before the smaller is taken: a limit of 4096 on a 2048 runner
    // becomes 2048, and a limit of 0 becomes 1.
    settings.maximumNewTokens =
        std::min(std::max<std::int64_t>(1, capabilities.maximumNewTokens), std::max<std::int64_t>(1, settings.maximumNewTokens));
    const auto supports = [&](const char* knob) { return capabilities.supportedKnobs.count(knob) != 0; };
    if (!supports("deterministicReadAheadLayers")) settings.deterministicReadAheadLayers.reset();
    if (!supports("expertReadAhead")) settings.expertReadAhead.reset();
    if (!supports("expertPoolSlots")) settings.expertPoolSlots.reset();
}

ConversationSettings newChatSettings(const NewChatDefaults& defaults, const ModelID& model,
                                     std::uint64_t fallbackBudgetBytes, const RunnerCapabilities& capabilities) {
    ConversationSettings settings = defaults.settings(model, fallbackBudgetBytes, capabilities.defaultNewTokens);
    // Conforming comes last because the defaults may carry knobs that this runner does not
    // support.
    conformSettings(settings, capabilities);
    return settings;
}

std::optional<std::uint64_t> carriedBudgetBytes(std::uint64_t budgetBytes, bool followsPreset,
                                                const std::optional<BudgetPlan>& newPlan) {
    if (!newPlan) return std::nullopt;
    if (followsPreset) return newPlan->budgetBytes;
    const std::uint64_t minimum = newPlan->profile.planMinimumBytes();
    const std::uint64_t ceiling = newPlan->deviceCeilingBytes;
    if (ceiling < minimum) return std::nullopt;
    // With a minimum of 4 GB and a ceiling of 12 GB, 2 GB becomes 4, 16 GB becomes 12 and 8 GB
    // stays. The check before it matters because std::clamp is undefined for reversed bounds.
    return std::clamp(budgetBytes, minimum, ceiling);
}

bool budgetIsPlanPreset(std::uint64_t budgetBytes, const BudgetPlan& plan) {
    return std::any_of(std::begin(allBudgetPlanPresets), std::end(allBudgetPlanPresets),
                       [&](BudgetPlan::Preset preset) { return plan.budgetBytesFor(preset) == budgetBytes; });
}

std::string reasoningEffortText(bool thinking) { return thinking ? "high" : "off"; }

}  // namespace corvane
