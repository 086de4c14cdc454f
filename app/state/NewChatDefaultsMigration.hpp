// The new-chat defaults a launch starts from: the built-in ones (with a budget for each catalog
// model that is not dial-planned) or the stored ones brought up to the current budget and
// instrument-panel schemas.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "catalog/fitness/DeviceProfile.hpp"
#include "conversations/documents/NewChatDefaults.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"

namespace corvane {

// The product memory minimums the migration compares stored budgets with.
struct NewChatDefaultsPolicies {
    std::uint64_t k3CurrentMinimum = 0;
    // The minimum of the other device class's K3 policy.
    std::uint64_t k3OtherMinimum = 0;
    std::uint64_t v41CurrentMinimum = 0;
    std::uint64_t v41OtherMinimum = 0;
    std::set<std::uint64_t> v41RetiredDefaults;

    // This device's policies.
    static NewChatDefaultsPolicies current();
};

// The models whose budgets their memory dial plans (their family entry says so): no built-in budget
// is stored for them.
bool isDialPlannedModel(const ModelID& model);

// The first present of the required minimum, the on-record minimum and the working-set floor total.
std::uint64_t launchMinimumBudgetBytes(const CatalogEntry& entry);

// The built-in defaults: Kimi K3, cockpit density, current schemas, and the launch minimum of every
// listed model that is not dial-planned (none where that minimum is 0: a zero budget would stick
// to every new chat of the model).
NewChatDefaults builtInNewChatDefaults(const std::vector<CatalogEntry>& entries);

struct MigratedNewChatDefaults {
    NewChatDefaults value;
    // Whether a stage ran and the result must be written back.
    bool changed = false;
};

// Brings stored defaults to budget schema 7 and instrument-panel schema 1.
MigratedNewChatDefaults migrateNewChatDefaults(NewChatDefaults stored, const std::vector<CatalogEntry>& entries,
                                               Platform devicePlatform, const NewChatDefaultsPolicies& policies);

}  // namespace corvane
