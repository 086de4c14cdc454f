// The catalog as the application state lists it: one entry per hub-published model descriptor
// (with the built-in figures where a fixture matches), the published references of a snapshot and
// the snapshot saved by the catalog cache at launch.
#pragma once

#include <optional>
#include <vector>

#include "catalog/service/ModelCatalogSource.hpp"
#include "catalog/snapshot/CatalogCache.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"

namespace corvane {

// The snapshot with only its hub-published descriptors, in order; every other field unchanged.
ModelCatalogSnapshot pinnedOnly(const ModelCatalogSnapshot& snapshot);

// The entry of one descriptor: the built-in fixture's index counts, memory figures and workload
// terms when the fixture matches the descriptor's repository (and, for its own repository, the
// payload size when both are known), else empty figures.
CatalogEntry catalogEntry(const ModelDescriptor& descriptor);
// The entries of a snapshot's models, in order; an entry of `measured` of the same model and
// repository gives its memory figures to the model's entry.
std::vector<CatalogEntry> catalogEntries(const ModelCatalogSnapshot& snapshot,
                                         const std::vector<CatalogEntry>& measured = {});

// The references of a snapshot's hub-published descriptors, in order.
std::vector<PublishedModelReference> publishedModelReferences(const ModelCatalogSnapshot& snapshot);

// The cache's snapshot narrowed to hub publications and marked cached; none when the cache fails,
// is empty or holds a built-in copy.
std::optional<ModelCatalogSnapshot> savedCatalogSnapshot(CatalogCache& cache);

}  // namespace corvane
