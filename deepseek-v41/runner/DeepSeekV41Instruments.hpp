// The V4.1 runner's diagnostic instruments: whether the "CORVANE_V41_" variables are read at all,
// the reading of trimmed values and integer lists, the opening of the V4.1 logits dump, and the
// instruments' record in the run payload with its summary line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/runner/DeepSeekV41InstrumentClaims.hpp"
#include "runners/diagnostics/DeepSeekV4LogitsDump.hpp"

namespace corvane {

enum class DeepSeekV41Instruments { off, fromEnvironment };

namespace DeepSeekV41InstrumentVariables {
inline constexpr std::string_view indexProbe = "CORVANE_V41_INDEX_PROBE";
inline constexpr std::string_view indexProbeBlocks = "CORVANE_V41_INDEX_PROBE_BLOCKS";
inline constexpr std::string_view indexProbeRows = "CORVANE_V41_INDEX_PROBE_ROWS";
inline constexpr std::string_view forceSelections = "CORVANE_V41_FORCE_SELECTIONS";
inline constexpr std::string_view logitsDump = "CORVANE_V41_DUMP_LOGITS";
}  // namespace DeepSeekV41InstrumentVariables

using DeepSeekV41Environment = std::map<std::string, std::string>;

// The entry's value without spaces and tabs at either end; none when absent or then empty.
std::optional<std::string> trimmedEnvironmentValue(const DeepSeekV41Environment& environment, std::string_view name);
// The entry as a list of integers: split at ",", empty pieces dropped, each piece trimmed and a
// decimal integer with an optional sign. None when absent or blank; a bad piece throws
// DeepSeekV41Error configuration "<name>=<value> is not a list of integers".
std::optional<std::vector<std::int64_t>> integerListFromEnvironment(const DeepSeekV41Environment& environment,
                                                                    std::string_view name);

// The logits dump a run writes, or null. With `off` none, and nothing is read, made or printed. With
// `fromEnvironment`: the claims' shared dump when `environment` is this process's environment,
// otherwise one made from `environment`.
std::shared_ptr<DeepSeekV4LogitsDump> logitsDump(DeepSeekV41Instruments instruments,
                                                 DeepSeekV41InstrumentClaims& claims,
                                                 const DeepSeekV41Environment& environment);
// The dump "CORVANE_V41_DUMP_LOGITS" asks for: none when the entry is absent or blank after trimming;
// otherwise the dump over the trimmed value as its folder and the whole environment as its knobs. A
// folder that cannot be made gives none and one line on standard error.
std::shared_ptr<DeepSeekV4LogitsDump> logitsDumpFromEnvironment(const DeepSeekV41Environment& environment);
// The V4.1 dump of this process's environment: made once per claims object, at first use, and
// shared by every run of their owner.
std::shared_ptr<DeepSeekV4LogitsDump> sharedLogitsDump(DeepSeekV41InstrumentClaims& claims);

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
