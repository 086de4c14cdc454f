// A chat's own settings (model, stated memory budget, reply length, read-ahead and pool knobs,
// telemetry density, reasoning effort) and how much telemetry the chat shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/identity/ModelIdentity.hpp"

namespace corvane {

enum class TelemetryDensity { strip, cockpit };

inline constexpr std::array<TelemetryDensity, 2> allTelemetryDensities{TelemetryDensity::strip,
                                                                       TelemetryDensity::cockpit};

std::string_view rawValue(TelemetryDensity density);
std::optional<TelemetryDensity> telemetryDensityFromRawValue(std::string_view text);

struct ConversationSettings {
    ModelID model;
    std::uint64_t memoryBudgetBytes = 0;
    std::int64_t maximumNewTokens = 0;
    std::optional<std::int64_t> deterministicReadAheadLayers;
    std::optional<std::int64_t> expertReadAhead;
    std::optional<std::int64_t> expertPoolSlots;
    TelemetryDensity telemetryDensity = TelemetryDensity::cockpit;
    std::optional<std::string> reasoningEffort;

    bool operator==(const ConversationSettings&) const = default;
};

}  // namespace corvane
