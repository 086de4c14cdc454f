// The unit in which a layer's routed-expert bytes are read from disk: one tile at a time, or
// every tile of one expert in one container as a single contiguous read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string_view>

namespace corvane {

enum class FetchGranularity { perTile, perExpert };

inline constexpr std::array<FetchGranularity, 2> allFetchGranularities{FetchGranularity::perTile,
                                                                       FetchGranularity::perExpert};

// "per-tile" or "per-expert-contiguous".
std::string_view rawText(FetchGranularity granularity);
// Reads per expert at flagship shape: "13 (3 + 7 + 3)" or "3 (one per projection)".
std::string_view readsPerExpert(FetchGranularity granularity);

// JSON form: the raw text; an unknown text is a decoding error (nlohmann::json::type_error).
void to_json(nlohmann::json& json, FetchGranularity granularity);
void from_json(const nlohmann::json& json, FetchGranularity& granularity);

}  // namespace corvane
