/*
 * Gives each fetch granularity its text and its JSON form from one name table, so that writing and
 * reading share the same spelling.
 */
#include "kimi-k3/streams/FetchGranularity.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "runners/documents/RawValueNames.hpp"

namespace corvane {

namespace {

constexpr auto granularityNames = rawValueNames<FetchGranularity>(
    {{FetchGranularity::perTile, "per-tile"}, {FetchGranularity::perExpert, "per-expert-contiguous"}});

}  // namespace

std::string_view rawText(FetchGranularity granularity) { return granularityNames.name(granularity); }

std::string_view readsPerExpert(FetchGranularity granularity) {
    switch (granularity) {
        case FetchGranularity::perTile:
            return "13 (3 + 7 + 3)";
        case FetchGranularity::perExpert:
            return "3 (one per projection)";
    }
    // Reached only by a value outside the two enumerators, such as one cast from an integer.
    return "";
}

void to_json(nlohmann::json& json, FetchGranularity granularity) { json = std::string(rawText(granularity)); }

void from_json(const nlohmann::json& json, FetchGranularity& granularity) {
    // A JSON value that is not a string is refused like an unknown text, and granularity keeps its
    // old value when this throws.
    const auto parsed = json.is_string() ? granularityNames.value(json.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed)
        throw nlohmann::json::type_error::create(
            302, "fetch granularity must be \"per-tile\" or \"per-expert-contiguous\"", &json);
    granularity = *parsed;
}

}  // namespace corvane
