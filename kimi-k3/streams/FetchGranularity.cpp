#include "kimi-k3/streams/FetchGranularity.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace corvane {

std::string_view rawText(FetchGranularity granularity) {
    switch (granularity) {
        case FetchGranularity::perTile:
            return "per-tile";
        case FetchGranularity::perExpert:
            return "per-expert-contiguous";
    }
    return "per-tile";
}

std::optional<FetchGranularity> fetchGranularityFromText(std::string_view text) {
    for (const FetchGranularity granularity : allFetchGranularities)
        if (rawText(granularity) == text) return granularity;
    return std::nullopt;
}

std::string_view readsPerExpert(FetchGranularity granularity) {
    switch (granularity) {
        case FetchGranularity::perTile:
            return "13 (3 + 7 + 3)";
        case FetchGranularity::perExpert:
            return "3 (one per projection)";
    }
    return "";
}

void to_json(nlohmann::json& json, FetchGranularity granularity) { json = std::string(rawText(granularity)); }

void from_json(const nlohmann::json& json, FetchGranularity& granularity) {
    const auto parsed = json.is_string() ? fetchGranularityFromText(json.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed)
        throw nlohmann::json::type_error::create(
            302, "fetch granularity must be \"per-tile\" or \"per-expert-contiguous\"", &json);
    granularity = *parsed;
}

}  // namespace corvane
