/*
 * Builds the defaults for new chats and brings stored ones up to the current schema.
 * NewChatDefaultsPolicies::current() gathers the budget minimums that migrateNewChatDefaults
 * compares stored budgets with. Models planned on the dial are kept apart throughout: the built-in
 * defaults write no budget for them, and the migration removes stored budgets that merely repeat a
 * launch minimum. The migration steps build on each other and must run in their written order.
 */
#include "app/state/NewChatDefaultsMigration.hpp"

#include "app/families/ProductFamilies.hpp"

namespace corvane {
namespace {

// Leaves a dial-planned model as builtInNewChatDefaults does, with no stored budget. Any other
// amount is kept as a choice of its own. A null retiredV41 turns off the test for retired amounts.
void removeBudgetEqualToLaunchMinimum(NewChatDefaults& defaults, const std::vector<CatalogEntry>& entries,
                                      const std::set<std::uint64_t>* retiredV41) {
    for (const CatalogEntry& entry : entries) {
        if (!isDialPlannedModel(entry.id())) continue;
        auto stored = defaults.budgetBytes.find(entry.id().rawValue);
        if (stored == defaults.budgetBytes.end()) continue;
        const bool retired =
            retiredV41 && entry.id() == ModelID::deepseekV41Flash && retiredV41->count(stored->second) != 0;
        if (stored->second == launchMinimumBudgetBytes(entry) || retired) defaults.budgetBytes.erase(stored);
    }
}

}  // namespace

NewChatDefaultsPolicies NewChatDefaultsPolicies::current() {
    NewChatDefaultsPolicies policies;
    const K3ProductMemoryBudget::Policy& k3 = K3ProductMemoryBudget::currentPolicy();
    policies.k3CurrentMinimum = k3.minimumBudgetBytes;
    // An experimental current policy is paired with the macOS minimum and any other with the iOS
    // one, so a budget stored under the opposite policy can be recognised.
    policies.k3OtherMinimum = k3.isExperimental ? K3ProductMemoryBudget::Policy::macOS().minimumBudgetBytes
                                                : K3ProductMemoryBudget::Policy::iOS().minimumBudgetBytes;
    const DeepSeekV41ProductMemoryBudget::Policy& v41 = DeepSeekV41ProductMemoryBudget::currentPolicy();
    policies.v41CurrentMinimum = v41.minimumBudgetBytes;
    policies.v41OtherMinimum = v41.isExperimental ? DeepSeekV41ProductMemoryBudget::Policy::macOS().minimumBudgetBytes
                                                  : DeepSeekV41ProductMemoryBudget::Policy::iOS().minimumBudgetBytes;
    policies.v41RetiredDefaults = DeepSeekV41ProductMemoryBudget::retiredDefaultBudgets();
    return policies;
}

bool isDialPlannedModel(const ModelID& model) { return productFamilies().plannedOnDial(model); }

// The required minimum wins over the one on record, and the floor worked out from the memory
// profile is the last resort. A present value is returned as it is, even when it is 0.
std::uint64_t launchMinimumBudgetBytes(const CatalogEntry& entry) {
    if (entry.memory.requiredMinimumBudgetBytes) return *entry.memory.requiredMinimumBudgetBytes;
    if (entry.memory.onRecordMinimumBudgetBytes) return *entry.memory.onRecordMinimumBudgetBytes;
    return entry.memory.floorTotalBytes();
}

NewChatDefaults builtInNewChatDefaults(const std::vector<CatalogEntry>& entries) {
    NewChatDefaults defaults;
    defaults.model = ModelID::kimiK3;
    defaults.telemetryDensity = TelemetryDensity::cockpit;
    defaults.deterministicReadAheadLayers.reset();
    defaults.budgetSchemaVersion = NewChatDefaults::currentBudgetSchemaVersion;
    defaults.instrumentPanelSchemaVersion = NewChatDefaults::currentInstrumentPanelSchemaVersion;
    for (const CatalogEntry& entry : entries) {
        if (isDialPlannedModel(entry.id())) continue;
        const std::uint64_t minimum = launchMinimumBudgetBytes(entry);
        // A minimum of 0 means no figure is known; storing it would give the model a budget of
        // zero bytes.
        if (minimum == 0) continue;
        defaults.budgetBytes[entry.id().rawValue] = minimum;
    }
    return defaults;
}

MigratedNewChatDefaults migrateNewChatDefaults(NewChatDefaults stored, const std::vector<CatalogEntry>& entries,
                                               Platform devicePlatform, const NewChatDefaultsPolicies& policies) {
    MigratedNewChatDefaults result{std::move(stored), false};
    // References into result, so each edit below lands in the value that is returned.
    NewChatDefaults& defaults = result.value;
    auto& budgets = defaults.budgetBytes;
    const std::string k3 = ModelID::kimiK3.rawValue;
    const std::string v41 = ModelID::deepseekV41Flash.rawValue;
    // Defaults stored without a version count as version 0 and pass through every budget step.
    const std::int64_t version = defaults.budgetSchemaVersion.value_or(0);

    if (version <= 3) {
        // The swap comes before the removal, which then sees the corrected amount. With 10 as the
        // other minimum and 12 as the current one, a stored 10 becomes 12 and is dropped below if
        // the model is on the dial and its launch minimum is 12.
        if (auto found = budgets.find(k3); found != budgets.end() && found->second == policies.k3OtherMinimum) {
            found->second = policies.k3CurrentMinimum;
        }
        removeBudgetEqualToLaunchMinimum(defaults, entries, &policies.v41RetiredDefaults);
    }
    // With equal minimums there is nothing to translate.
    if (version <= 4 && policies.v41CurrentMinimum != policies.v41OtherMinimum) {
        if (auto found = budgets.find(v41); found != budgets.end() && found->second == policies.v41OtherMinimum) {
            found->second = policies.v41CurrentMinimum;
        }
    }
    if (version <= 5) {
        // The removal for versions up to 3 reaches only models listed in entries, so a retired
        // amount can still be present here. The last test leaves the current minimum alone even if
        // it is listed as retired.
        if (auto found = budgets.find(v41); found != budgets.end() &&
                                            policies.v41RetiredDefaults.count(found->second) != 0 &&
                                            found->second != policies.v41CurrentMinimum) {
            found->second = policies.v41CurrentMinimum;
        }
    }
    // Runs after the replacements, so it also drops an amount they have just set: a retired 5
    // raised to 8 is erased when the launch minimum is 8. Only equality counts here, as no retired
    // set is passed.
    if (version <= 6 && devicePlatform == Platform::iOS) removeBudgetEqualToLaunchMinimum(defaults, entries, nullptr);
    if (version <= 6) {
        defaults.budgetSchemaVersion = NewChatDefaults::currentBudgetSchemaVersion;
        // Set even when no budget moved, because the new version number is itself a change.
        // Versions above 6 keep their budgets and their number.
        result.changed = true;
    }
    // The panel has a version of its own, so this can run when the budgets are already current. It
    // replaces whatever density was stored.
    if (!defaults.instrumentPanelSchemaVersion || *defaults.instrumentPanelSchemaVersion < 1) {
        defaults.telemetryDensity = TelemetryDensity::cockpit;
        defaults.instrumentPanelSchemaVersion = NewChatDefaults::currentInstrumentPanelSchemaVersion;
        result.changed = true;
    }
    return result;
}

}  // namespace corvane
