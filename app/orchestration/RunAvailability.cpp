/*
 * Works out whether a model can run from the scanned copies, and builds the model picker from
 * those that can. runAvailability narrows the copies step by step through mounted, complete, fully
 * verified and accepted by the runtime, and the first step that leaves none gives the answer.
 * reason turns that answer into the text shown to the user. modelPickerChoices does not call
 * runAvailability itself but asks the sources it is handed.
 */
#include "app/orchestration/RunAvailability.hpp"

#include <algorithm>
#include <set>

#include "platform/text/TextOrder.hpp"

namespace corvane {

std::optional<std::string_view> reason(ModelRunAvailability availability) {
    switch (availability) {
        case ModelRunAvailability::available:
            return std::nullopt;
        case ModelRunAvailability::missingFromCatalog:
            return "Not in the current catalog";
        case ModelRunAvailability::notFoundByScan:
            return "Not found in scanned storage";
        case ModelRunAvailability::storageUnavailable:
            return "Its storage location is unavailable";
        case ModelRunAvailability::incompleteArtifact:
            return "The scanned files are incomplete";
        case ModelRunAvailability::unverifiedArtifact:
            return "The scanned files are not fully verified";
        case ModelRunAvailability::runtimeUnavailable:
            return "This version has no verified runtime for this model";
        case ModelRunAvailability::runtimeFilesUnavailable:
            return "Update this model copy, then verify it again";
        case ModelRunAvailability::unrecognizedArtifact:
            return "This model format is not supported";
    }
    return std::nullopt;
}

// With an overflowed metadata record or no expected count there is nothing to measure against, so
// the copy counts as complete. Otherwise 3 files of 5 expected are incomplete, while 5 or 6 are
// complete.
bool isCompleteCopy(const DiscoveredArtifact& artifact) {
    return artifact.metadataOverflowed || !artifact.expectedFileCount ||
           artifact.fileCount >= *artifact.expectedFileCount;
}

ModelRunAvailability runAvailability(const ModelID& model, bool hasCatalogEntry, const DiscoveryReport& report,
                                     const RuntimeAcceptance* runtime) {
    if (!hasCatalogEntry) return ModelRunAvailability::missingFromCatalog;
    // Asked across all locations, mounted or not, so that a model known only from an unmounted
    // location gets storageUnavailable below and not notFoundByScan.
    if (report.artifactsFor(model).empty()) return ModelRunAvailability::notFoundByScan;
    std::vector<DiscoveredArtifact> mounted;
    for (const auto& scan : report.locations) {
        if (!scan.isMounted) continue;
        for (auto& artifact : scan.artifactsFor(model)) mounted.push_back(std::move(artifact));
    }
    if (mounted.empty()) return ModelRunAvailability::storageUnavailable;
    // Each filter works on what the one before left, so the result names the furthest step a copy
    // reached: one incomplete copy and one complete but unverified copy give unverifiedArtifact.
    std::erase_if(mounted, [](const DiscoveredArtifact& artifact) { return !isCompleteCopy(artifact); });
    if (mounted.empty()) return ModelRunAvailability::incompleteArtifact;
    std::erase_if(mounted, [](const DiscoveredArtifact& artifact) {
        return artifact.verification != ArtifactVerification::fullyVerified;
    });
    if (mounted.empty()) return ModelRunAvailability::unverifiedArtifact;
    // Both a null pointer and an empty function mean no runtime; calling an empty std::function
    // would throw.
    if (!runtime || !*runtime) return ModelRunAvailability::runtimeUnavailable;
    // One accepted copy is enough.
    for (const auto& artifact : mounted)
        if ((*runtime)(artifact.index)) return ModelRunAvailability::available;
    return ModelRunAvailability::runtimeFilesUnavailable;
}

std::vector<ModelPickerChoice> modelPickerChoices(const std::vector<ModelID>& catalogModels,
                                                  const DiscoveryReport& report, const ModelPickerSources& sources) {
    const std::set<ModelID> known(catalogModels.begin(), catalogModels.end());
    std::vector<ModelPickerChoice> choices;
    std::set<ModelID> added;
    for (const auto& scan : report.locations) {
        for (const auto& artifact : scan.artifacts) {
            // A model with several copies is listed once, at its first copy that passes.
            if (!artifact.model || !known.contains(*artifact.model) || added.contains(*artifact.model)) continue;
            const ModelID& model = *artifact.model;
            const auto name = sources.catalogDisplayName(model);
            if (!name || sources.availability(model) != ModelRunAvailability::available) continue;
            added.insert(model);
            choices.push_back({"model." + model.rawValue, model, *name, ModelRunAvailability::available});
        }
    }
    // Entries with a model come first, then names in natural order. Stable sorting keeps the scan
    // order for names that compare equal.
    std::stable_sort(choices.begin(), choices.end(), [](const ModelPickerChoice& a, const ModelPickerChoice& b) {
        if (a.modelID.has_value() != b.modelID.has_value()) return a.modelID.has_value();
        return naturalCompare(a.displayName, b.displayName) < 0;
    });
    return choices;
}

}  // namespace corvane
