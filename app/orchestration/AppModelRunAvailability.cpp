// The state object's run availability of a model, its runner capabilities and the picker choices.
#include "app/state/AppModel.hpp"

namespace corvane {

// Answers what can be run by joining the catalog entries, the runtimes and the installed report.
// The entry look-up here is a linear search returning a copy of the first match, and the other
// methods build on it. The picker calls back into the availability check for its models, so both
// give the same answer.
std::optional<CatalogEntry> AppModel::catalogEntry(const ModelID& model) const {
    for (const CatalogEntry& entry : entries.get())
        if (entry.descriptor.id == model) return entry;
    return std::nullopt;
}

std::optional<RunnerCapabilities> AppModel::modelRuntime(const ModelID& model) const {
    // A runtime alone is not enough: without a catalog entry, no capabilities are returned.
    if (!catalogEntry(model)) return std::nullopt;
    if (const ModelRuntime* runtime = runtimes().runtime(model)) return runtime->capabilities;
    return std::nullopt;
}

ModelRunAvailability AppModel::runAvailability(const ModelID& model) const {
    const ModelRuntime* runtime = runtimes().runtime(model);
    // Null when the model has no runtime.
    const RuntimeAcceptance* acceptance = runtime ? &runtime->artifactCompatibility : nullptr;
    // The qualifier selects the free function; the bare name would find this member.
    return corvane::runAvailability(model, catalogEntry(model).has_value(), installed()->report(), acceptance);
}

std::vector<ModelPickerChoice> AppModel::modelPickerChoices() const {
    std::vector<ModelID> models;
    for (const CatalogEntry& entry : entries.get()) models.push_back(entry.descriptor.id);
    ModelPickerSources sources;
    sources.catalogDisplayName = [this](const ModelID& model) -> std::optional<std::string> {
        if (auto entry = catalogEntry(model)) return entry->descriptor.displayName;
        return std::nullopt;
    };
    sources.availability = [this](const ModelID& model) { return runAvailability(model); };
    return corvane::modelPickerChoices(models, installed()->report(), sources);
}

}  // namespace corvane
