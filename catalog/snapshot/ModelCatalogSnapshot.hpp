// One complete catalog: schema version, generation time, origin, the models and the retained
// publications; its JSON file form (built-in file and cache file) and its comparison with the
// built-in catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct CatalogDivergence {
    ModelID model;
    std::string field;  // "presence", "payloadBytes", ..., "revision" or "repoID"
    std::string bundled;
    std::string live;

    // model + "." + field
    std::string identity() const { return model.rawValue + "." + field; }
    bool operator==(const CatalogDivergence&) const = default;
};

void to_json(nlohmann::json& json, const CatalogDivergence& value);

struct ModelCatalogSnapshot {
    enum class Origin { live, cached, bundled };

    std::int64_t schemaVersion = 1;
    SystemTime generatedAt;
    Origin origin = Origin::bundled;
    std::vector<ModelDescriptor> models;
    std::vector<RetainedPublication> retained;

    // The first descriptor whose id equals `model` exactly.
    std::optional<ModelDescriptor> descriptor(const ModelID& model) const;

    // Differences of this (served) snapshot from the built-in one, in the documented order.
    std::vector<CatalogDivergence> divergences(const ModelCatalogSnapshot& bundled) const;

    bool operator==(const ModelCatalogSnapshot&) const = default;

    // The four keys are required; dates only in the whole-second form; "retained" is never read
    // and becomes RetainedPublications::all().
    static ModelCatalogSnapshot decode(const StrictReader& reader);
    // Parses and decodes a whole document; throws StrictReadError.
    static ModelCatalogSnapshot decode(std::string_view text);
};

std::string_view rawValue(ModelCatalogSnapshot::Origin origin);

// The four keys; `retained` is never written. Dates to whole seconds.
void to_json(nlohmann::json& json, const ModelCatalogSnapshot& value);

// Pretty-printed, keys sorted at every level, "/" unescaped: the cache file's form.
std::string catalogSnapshotFileText(const ModelCatalogSnapshot& snapshot);

}  // namespace corvane
