// What a runner declares it can do (model, layout, knobs, budget floor, token limits, switches),
// the sixteen optional tuning knobs a request carries, and the knob checks every runner applies.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/ArtifactLayout.hpp"
#include "catalog/ModelID.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class TokenEventGranularity { perToken, perPass };
enum class ExpertFetchGranularity { perExpert, perTile };

struct RunnerCapabilities {
    ModelID model;
    ArtifactLayout layout = ArtifactLayout::unrecognized;
    std::set<std::string> supportedKnobs;
    std::uint64_t minimumBudgetBytes = 0;
    std::int64_t maximumNewTokens = 0;
    std::int64_t defaultNewTokens = 1;
    bool acceptsTextPrompts = false;
    bool requiresMLX = false;
    bool supportsPinPlan = false;
    TokenEventGranularity tokenEventGranularity = TokenEventGranularity::perToken;

    RunnerCapabilities() = default;
    // Stores the default token count as min(max(1, maximum), max(1, default or maximum)).
    RunnerCapabilities(ModelID model, ArtifactLayout layout, std::set<std::string> supportedKnobs,
                       std::uint64_t minimumBudgetBytes, std::int64_t maximumNewTokens,
                       std::optional<std::int64_t> defaultNewTokens, bool acceptsTextPrompts, bool requiresMLX,
                       bool supportsPinPlan, TokenEventGranularity tokenEventGranularity);

    bool operator==(const RunnerCapabilities&) const = default;
};

struct RunKnobs {
    std::optional<std::int64_t> expertReadAhead;
    std::optional<std::int64_t> expertsPerDispatch;
    std::optional<std::int64_t> queueDepth;
    std::optional<std::int64_t> expertPoolSlots;
    std::optional<std::int64_t> deterministicReadAheadLayers;
    std::optional<std::uint64_t> readAheadReserveBytes;
    std::optional<std::int64_t> mlxCacheLimitBytes;
    std::optional<std::int64_t> logitChunkRows;
    std::optional<ExpertFetchGranularity> granularity;
    std::optional<bool> captureRoutingMargins;
    std::optional<bool> expertProjectionPrefetch;
    std::optional<bool> expertRunScopedBackends;
    std::optional<std::int64_t> expertCrossLayerPrefetch;
    std::optional<bool> expertTileAdoption;
    std::optional<bool> expertSlabPool;
    std::optional<std::int64_t> expertSlabSlots;

    // The names of the set knobs, in the order of the fields.
    std::vector<std::string> setKnobNames() const;

    bool operator==(const RunKnobs&) const = default;
};

// Throws RunError: knobNotSupported for the first set knob the capabilities do not list, then
// knobOutOfRange for the first knob outside its range. Returns the knobs unchanged.
RunKnobs validateRunKnobs(const RunnerCapabilities& capabilities, const RunKnobs& knobs);

void to_json(nlohmann::json& json, TokenEventGranularity value);
void from_json(const nlohmann::json& json, TokenEventGranularity& value);
void to_json(nlohmann::json& json, ExpertFetchGranularity value);
void from_json(const nlohmann::json& json, ExpertFetchGranularity& value);
// Unset knobs are left out; the empty set is {}.
void to_json(nlohmann::json& json, const RunKnobs& knobs);
// Every key optional, null reads as unset; values are not range-checked here.
RunKnobs decodeRunKnobs(const StrictReader& reader);
void from_json(const nlohmann::json& json, RunKnobs& knobs);

}  // namespace corvane
