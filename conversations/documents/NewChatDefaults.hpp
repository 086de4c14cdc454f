// What a new chat starts with (model, last budget stated per model, density, read-ahead depth), kept
// in the user defaults as compact JSON under "corvane.newChatDefaults".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/identity/ModelIdentity.hpp"
#include "conversations/documents/ConversationSettings.hpp"

namespace corvane {

struct NewChatDefaults {
    static constexpr std::string_view defaultsKey = "corvane.newChatDefaults";
    // The generations this version writes.
    static constexpr std::int64_t currentBudgetSchemaVersion = 7;
    static constexpr std::int64_t currentInstrumentPanelSchemaVersion = 1;

    ModelID model;
    std::map<std::string, std::uint64_t> budgetBytes;  // keyed by the model id's raw value
    TelemetryDensity telemetryDensity = TelemetryDensity::cockpit;
    std::optional<std::int64_t> deterministicReadAheadLayers;
    std::optional<std::int64_t> budgetSchemaVersion;
    std::optional<std::int64_t> instrumentPanelSchemaVersion;

    // The settings of a new chat of `model`: the budget last stated for it, else the fallback.
    ConversationSettings settings(const ModelID& model, std::uint64_t fallbackBudgetBytes,
                                  std::int64_t maximumNewTokens) const;

    bool operator==(const NewChatDefaults&) const = default;
};

}  // namespace corvane
