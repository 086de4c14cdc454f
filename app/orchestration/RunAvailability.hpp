// Whether a model can run here now, and if not the first reason why: walked from the catalog to the
// scanned copies, their storage, completeness and verification, to the runtime's acceptance of a
// copy. Also the choices a chat model picker offers: every model that can run now, once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"

namespace corvane {

enum class ModelRunAvailability {
    available,
    missingFromCatalog,
    notFoundByScan,
    storageUnavailable,
    incompleteArtifact,
    unverifiedArtifact,
    runtimeUnavailable,
    runtimeFilesUnavailable,
    unrecognizedArtifact,
};

// The one-line reason shown for a model that cannot run; nothing for `available`.
std::optional<std::string_view> reason(ModelRunAvailability availability);

struct ModelPickerChoice {
    std::string id;
    std::optional<ModelID> modelID;
    std::string displayName;
    ModelRunAvailability availability = ModelRunAvailability::available;
    bool operator==(const ModelPickerChoice&) const = default;
};

// Whether the registered runtime accepts a copy with this index; null when no runtime is registered.
using RuntimeAcceptance = std::function<bool(const ArtifactIndexIdentity&)>;

// A copy is complete when its metadata overflowed, nothing is expected, or all expected files are there.
bool isCompleteCopy(const DiscoveredArtifact& artifact);

ModelRunAvailability runAvailability(const ModelID& model, bool hasCatalogEntry, const DiscoveryReport& report,
                                     const RuntimeAcceptance* runtime);

// The lookups the picker walk needs from the state object.
struct ModelPickerSources {
    std::function<std::optional<std::string>(const ModelID&)> catalogDisplayName;
    std::function<ModelRunAvailability(const ModelID&)> availability;
};

// One choice per available catalog model met in the scans (in report order), by display name in
// natural order.
std::vector<ModelPickerChoice> modelPickerChoices(const std::vector<ModelID>& catalogModels,
                                                  const DiscoveryReport& report, const ModelPickerSources& sources);

}  // namespace corvane
