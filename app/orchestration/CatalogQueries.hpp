// Questions the catalog and model pages ask about the catalog: how well a model fits this device
// with the runtime this version carries, the entries and published models in display order, and
// the catalog entry a published model stands for.
#pragma once

#include <optional>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/fitness/DeviceProfile.hpp"
#include "catalog/fitness/PlatformFitness.hpp"
#include "catalog/service/ModelCatalogSource.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "runs/contract/RunnerCapabilities.hpp"

namespace corvane {

// `capabilities` is the registered runtime's for the descriptor's model, or null when none is.
PlatformFitness runtimeFitness(const ModelDescriptor& descriptor, const RunnerCapabilities* capabilities,
                               const DeviceProfile& device);

// Stable: by display name in plain byte order, ascending.
std::vector<CatalogEntry> entriesSortedByName(std::vector<CatalogEntry> entries);
// Stable: by payload plus metadata bytes (saturating), largest first.
std::vector<CatalogEntry> entriesSortedBySize(std::vector<CatalogEntry> entries);

// Empty for the built-in list outside a visual review; otherwise stable by display name in natural
// order.
std::vector<PublishedModelReference> publishedModelsInDisplayOrder(std::vector<PublishedModelReference> published,
                                                                   ModelCatalogSnapshot::Origin origin,
                                                                   bool hasVisualReviewNotice);

// `entry` is the catalog entry of the published model's identity (or null). It stands for the
// published model only when it comes from the hub at exactly the same repository and revision.
const CatalogEntry* entryMatchingPublication(const CatalogEntry* entry, const PublishedModelReference& published);

// Both snapshots lack the model, or both hold equal descriptors of it.
bool descriptorUnchanged(const ModelID& model, const ModelCatalogSnapshot& current,
                         const ModelCatalogSnapshot& other);

}  // namespace corvane
