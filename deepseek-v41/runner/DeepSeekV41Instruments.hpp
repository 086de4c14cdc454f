// The V4.1 runner's diagnostic instruments: whether the "CORVANE_V41_" variables are read at all,
// and the instruments' record in the run payload with its summary line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

enum class DeepSeekV41Instruments { off, fromEnvironment };

using DeepSeekV41Environment = std::map<std::string, std::string>;

struct DeepSeekV41InstrumentRecord {
    std::optional<std::string> trace;
    std::optional<std::int64_t> tracePasses;
    std::optional<std::string> indexProbe;
    std::optional<std::vector<std::int64_t>> indexProbeRows;
    std::optional<std::vector<std::int64_t>> indexProbeBlocks;
    std::optional<std::string> forcedSelections;
    std::optional<std::int64_t> forcedRows;
    std::optional<std::int64_t> forcedRowsDiffering;
    std::optional<std::string> logitsDump;
    std::optional<std::string> profile;

    // "instruments: " and the present parts joined with "; ".
    std::string summaryLine() const;

    bool operator==(const DeepSeekV41InstrumentRecord&) const = default;
};

// Present fields only, under their own names.
void to_json(nlohmann::json& json, const DeepSeekV41InstrumentRecord& record);
void from_json(const nlohmann::json& json, DeepSeekV41InstrumentRecord& record);

}  // namespace corvane
