/*
 * Turns the embedded catalog resource into a snapshot in two layers: a loader that throws when the
 * resource is missing or undecodable, and a process-wide accessor that turns that throw into an
 * abort. The loader takes its lookup as a parameter, so it works on bytes from elsewhere too.
 */
#include "catalog/snapshot/BundledCatalog.hpp"

#include <cstdio>
#include <cstdlib>

#include "catalog/resources/EmbeddedResources.hpp"

namespace corvane {

ResourceLookup embeddedCatalogResources() {
    return [](std::string_view name) -> std::optional<std::string> {
        const auto bytes = embeddedResource(name);
        if (!bytes) return std::nullopt;
        return std::string(*bytes);
    };
}

ModelCatalogSnapshot loadBundledCatalogSnapshot(const ResourceLookup& lookup) {
    const auto text = lookup("model-catalog.json");
    if (!text) throw BundledCatalogFailure(std::string(bundledCatalogMissingMessage));
    try {
        return ModelCatalogSnapshot::decode(*text);
    } catch (const std::exception& error) {
        // The decoder's own message follows the prefix, so the stop message names the cause.
        throw BundledCatalogFailure(std::string(bundledCatalogUnreadablePrefix) + error.what());
    }
}

const ModelCatalogSnapshot& bundledCatalogSnapshot() {
    // Initialised once even when several threads arrive together; the others wait.
    static const ModelCatalogSnapshot snapshot = [] {
        try {
            return loadBundledCatalogSnapshot(embeddedCatalogResources());
        } catch (const BundledCatalogFailure& failure) {
            std::fprintf(stderr, "%s\n", failure.what());
            std::abort();
        }
    }();
    return snapshot;
}

}  // namespace corvane
