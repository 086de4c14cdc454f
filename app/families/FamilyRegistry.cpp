/*
 * Holds the family entries in the order given and refuses a contradictory set while it is being
 * built, so the lookups can be plain scans that return the first match. The constructor proves
 * that families and models are unique and that each plan kind fits its entry. Lookups hand out
 * pointers into the registry's own vector, which must not be used after the registry is gone.
 */
#include "app/families/FamilyRegistry.hpp"

#include <set>
#include <string>

namespace corvane {

namespace {

// A family planned on a dial ladder names the rung ladder kind and only such a family does; any
// other family names the kind a budget plan of its models picks.
void checkPlanKind(const FamilyEntry& entry) {
    // Plan kinds are compared by address, here and below, so each kind must be one shared object.
    const bool onLadder = entry.planKind == &rungLadderPlanKind();
    // A mismatch in either direction throws: the ladder kind without a loader, or a loader under
    // another kind.
    if (onLadder != static_cast<bool>(entry.loadDialLadder)) {
        throw std::logic_error("the family entry of " + entry.model.rawValue + " names the " +
                               std::string(entry.planKind->name()) + " plan kind but " +
                               (onLadder ? "loads no dial ladder" : "loads a dial ladder"));
    }
    if (onLadder) return;
    std::vector<ModelID> models{entry.model};
    if (entry.developmentRuntime) models.push_back(entry.developmentRuntime->model);
    for (const ModelID& model : models) {
        // The kind is asked for with a default memory profile, so the check covers the choice made
        // for that profile.
        const PlanKind& planned = planKindFor(model, MemoryProfile{});
        if (&planned != entry.planKind) {
            throw std::logic_error("the family entry of " + entry.model.rawValue + " names the " +
                                   std::string(entry.planKind->name()) + " plan kind but " + model.rawValue +
                                   " is planned by the " + std::string(planned.name()) + " kind");
        }
    }
}

}  // namespace

UnknownModelFamilyError::UnknownModelFamilyError(const ModelID& model)
    : std::runtime_error("no model family serves " + model.rawValue), model_(model) {}

// The loop reads the member, since the parameter has been moved from.
FamilyRegistry::FamilyRegistry(std::vector<FamilyEntry> entries) : entries_(std::move(entries)) {
    std::set<ModelID> models;
    std::set<ChatModelFamily> families;
    for (const FamilyEntry& entry : entries_) {
        if (!families.insert(entry.family).second)
            throw std::logic_error("two family entries name the family of " + entry.model.rawValue);
        if (!models.insert(entry.model).second)
            throw std::logic_error("two family entries serve " + entry.model.rawValue);
        // Variants share the set with published models, so a variant equal to its own entry's
        // model is refused too.
        if (entry.developmentRuntime && !models.insert(entry.developmentRuntime->model).second)
            throw std::logic_error("two family entries serve " + entry.developmentRuntime->model.rawValue);
        // This must come before checkPlanKind, which dereferences the pointer for its messages.
        if (!entry.planKind)
            throw std::logic_error("the family entry of " + entry.model.rawValue + " names no plan kind");
        checkPlanKind(entry);
    }
}

const FamilyEntry* FamilyRegistry::find(const ModelID& model) const noexcept {
    for (const FamilyEntry& entry : entries_)
        if (entry.model == model || (entry.developmentRuntime && entry.developmentRuntime->model == model))
            return &entry;
    return nullptr;
}

const FamilyEntry* FamilyRegistry::findPublished(const ModelID& model) const noexcept {
    for (const FamilyEntry& entry : entries_)
        if (entry.model == model) return &entry;
    return nullptr;
}

const FamilyEntry& FamilyRegistry::entry(const ModelID& model) const {
    if (const FamilyEntry* found = find(model)) return *found;
    throw UnknownModelFamilyError(model);
}

const FamilyEntry* FamilyRegistry::find(ChatModelFamily family) const noexcept {
    for (const FamilyEntry& entry : entries_)
        if (entry.family == family) return &entry;
    return nullptr;
}

std::vector<ProductModelRuntimeProvider> FamilyRegistry::runtimeProviders(bool includeDevelopment) const {
    std::vector<ProductModelRuntimeProvider> providers;
    // Providers copy the maker without calling it. A second pass keeps variants last: entries A
    // (with variant A2) and B give A, B, A2.
    for (const FamilyEntry& entry : entries_) providers.push_back({entry.model, entry.makeRuntime});
    if (includeDevelopment)
        for (const FamilyEntry& entry : entries_)
            if (entry.developmentRuntime) providers.push_back(*entry.developmentRuntime);
    return providers;
}

bool FamilyRegistry::plannedOnDial(const ModelID& model) const noexcept {
    const FamilyEntry* entry = findPublished(model);
    // The null test comes first, so an unknown model yields false.
    return entry && (entry->loadDialInputs || entry->loadDialLadder);
}

bool FamilyRegistry::plansOnLadder(const ModelID& model) const noexcept {
    const FamilyEntry* entry = findPublished(model);
    return entry && entry->loadDialLadder;
}

}  // namespace corvane
