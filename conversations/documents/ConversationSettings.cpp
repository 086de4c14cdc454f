/*
 * Maps the telemetry density to and from its stored name, reading by a search through the names it
 * writes.
 */
#include "conversations/documents/ConversationSettings.hpp"

namespace corvane {

std::string_view rawValue(TelemetryDensity density) {
    // A density added later needs its own branch, or it is written as "cockpit".
    return density == TelemetryDensity::strip ? "strip" : "cockpit";
}

std::optional<TelemetryDensity> telemetryDensityFromRawValue(std::string_view text) {
    for (const TelemetryDensity density : allTelemetryDensities)
        if (rawValue(density) == text) return density;
    return std::nullopt;
}

}  // namespace corvane
