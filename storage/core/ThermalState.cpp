/*
 * Turns a raw thermal level into a fixed word; the overload without arguments builds a
 * SysfsThermalSource, passes it to the other, and that one names its current state.
 */
#include "storage/core/ThermalState.hpp"

namespace corvane::ThermalState {

std::string_view name(int rawValue) {
    switch (rawValue) {
        case 0:
            return "nominal";
        case 1:
            return "fair";
        case 2:
            return "serious";
        case 3:
            return "critical";
        default:
            return "unknown";
    }
}

std::string_view currentName(const ThermalSource& source) { return name(source.currentState()); }

std::string_view currentName() { return currentName(SysfsThermalSource()); }

}  // namespace corvane::ThermalState
