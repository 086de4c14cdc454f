/*
 * Compares a served catalog with the built-in one and converts snapshots to and from JSON.
 * Comparison walks the served models first and the built-in ones second, appending rows to one
 * list, so row order follows the two model lists. Decoding reads through a strict reader and fills
 * in the retained publications from the build; encoding leaves them out. The origin texts written
 * by rawValue are the ones decode matches, so the two must change together.
 */
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"

#include "catalog/coding/CorvaneKitJSON.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"

namespace corvane {

namespace {

void compareNumber(std::vector<CatalogDivergence>& out, const ModelID& model, const char* field, std::uint64_t bundled,
                   std::uint64_t live) {
    // The braces fill CatalogDivergence by position: built-in text first, served text second. For
    // 100 built in and 120 served, the row ends "100", "120".
    if (bundled != live) out.push_back({model, field, std::to_string(bundled), std::to_string(live)});
}

// Kept apart from compareNumber because an int64 of -1 passed as uint64 would print as
// 18446744073709551615.
void compareSigned(std::vector<CatalogDivergence>& out, const ModelID& model, const char* field, std::int64_t bundled,
                   std::int64_t live) {
    if (bundled != live) out.push_back({model, field, std::to_string(bundled), std::to_string(live)});
}

}  // namespace

std::string_view rawValue(ModelCatalogSnapshot::Origin origin) {
    switch (origin) {
        case ModelCatalogSnapshot::Origin::live:
            return "live";
        case ModelCatalogSnapshot::Origin::cached:
            return "cached";
        case ModelCatalogSnapshot::Origin::bundled:
            return "bundled";
    }
    // Reached only by a value outside the three enumerators.
    return {};
}

std::optional<ModelDescriptor> ModelCatalogSnapshot::descriptor(const ModelID& model) const {
    // A linear scan that returns a copy; when an id occurs twice, the earlier entry hides the
    // later.
    for (const auto& d : models) {
        if (d.id == model) return d;
    }
    return std::nullopt;
}

// With A and B built in and B and C served, the rows are B's field differences, C as absent then
// present, and last A as present then absent.
std::vector<CatalogDivergence> ModelCatalogSnapshot::divergences(const ModelCatalogSnapshot& bundled) const {
    std::vector<CatalogDivergence> out;
    for (const auto& served : models) {
        const auto base = bundled.descriptor(served.id);
        if (!base) {
            out.push_back({served.id, "presence", "absent", "present"});
            // With no built-in counterpart there is nothing to compare, so the presence row is the
            // model's only one.
            continue;
        }
        compareNumber(out, served.id, "payloadBytes", base->payloadBytes, served.payloadBytes);
        compareNumber(out, served.id, "metadataBytes", base->metadataBytes, served.metadataBytes);
        compareSigned(out, served.id, "payloadFileCount", base->payloadFileCount, served.payloadFileCount);
        compareSigned(out, served.id, "metadataFileCount", base->metadataFileCount, served.metadataFileCount);
        compareNumber(out, served.id, "largestFileBytes", base->largestFileBytes, served.largestFileBytes);
        if (base->layout != served.layout) {
            out.push_back(
                {served.id, "layout", std::string(rawValue(base->layout)), std::string(rawValue(served.layout))});
        }
        const auto baseRef = base->source.repoRef();
        const auto servedRef = served.source.repoRef();
        // Revision and repository are compared only when both sides have a repository reference.
        if (baseRef && servedRef) {
            if (baseRef->revision != servedRef->revision) {
                out.push_back({served.id, "revision", baseRef->revision, servedRef->revision});
            }
            if (baseRef->repoID != servedRef->repoID) {
                out.push_back({served.id, "repoID", baseRef->repoID, servedRef->repoID});
            }
        }
    }
    // The first pass sees only served models, so models found only in the built-in catalog need
    // this second one; descriptor here searches the served snapshot.
    for (const auto& base : bundled.models) {
        if (!descriptor(base.id)) out.push_back({base.id, "presence", "present", "absent"});
    }
    return out;
}

ModelCatalogSnapshot ModelCatalogSnapshot::decode(const StrictReader& reader) {
    ModelCatalogSnapshot snapshot;
    snapshot.schemaVersion = reader.int64("schemaVersion");
    snapshot.generatedAt = readWholeSecondDate(reader.member("generatedAt"));
    const StrictReader origin = reader.member("origin");
    const std::string originText = origin.string();
    // The match is exact and case-sensitive: "Live" ends in the failure branch.
    if (originText == "live") {
        snapshot.origin = Origin::live;
    } else if (originText == "cached") {
        snapshot.origin = Origin::cached;
    } else if (originText == "bundled") {
        snapshot.origin = Origin::bundled;
    } else {
        origin.fail("one of \"live\", \"cached\", \"bundled\"");
    }
    for (const auto& element : reader.member("models").elements()) {
        snapshot.models.push_back(ModelDescriptor::decode(element));
    }
    // Filled in here because the document does not supply it; left empty, the snapshot would
    // compare unequal to one that carries the list.
    snapshot.retained = RetainedPublications::all();
    return snapshot;
}

ModelCatalogSnapshot ModelCatalogSnapshot::decode(std::string_view text) { return decode(StrictReader::parse(text)); }

void to_json(nlohmann::json& json, const CatalogDivergence& value) {
    json = nlohmann::json{
        {"model", value.model}, {"field", value.field}, {"bundled", value.bundled}, {"live", value.live}};
}

void to_json(nlohmann::json& json, const ModelCatalogSnapshot& value) {
    json = nlohmann::json{
        {"schemaVersion", value.schemaVersion},
        {"generatedAt", iso8601Text(value.generatedAt, DatePrecision::seconds)},
        {"origin", std::string(rawValue(value.origin))},
        {"models", value.models},
    };
}

std::string catalogSnapshotFileText(const ModelCatalogSnapshot& snapshot) {
    // The conversion to nlohmann::json finds the to_json above by argument-dependent lookup, so
    // its four keys are what the file holds.
    return CorvaneKitJSON::encode(nlohmann::json(snapshot), true);
}

}  // namespace corvane
