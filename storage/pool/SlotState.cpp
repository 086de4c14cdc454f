/*
 * Maps slot states to their fixed texts and back, for JSON too. slotStateText is the one place
 * that spells the texts; the parser searches through it, so both directions agree.
 */
#include "storage/pool/SlotState.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

std::string_view slotStateText(SlotState state) {
    switch (state) {
        case SlotState::free:
            return "free";
        case SlotState::filling:
            return "filling";
        case SlotState::ready:
            return "ready";
        case SlotState::leased:
            return "leased";
        case SlotState::cached:
            return "cached";
    }
    // Reached only by a value outside the enumerators. No listed state has this text, so it does
    // not parse back.
    return "unknown";
}

std::optional<SlotState> slotStateFromText(std::string_view text) {
    for (SlotState state : allSlotStates) {
        if (slotStateText(state) == text) return state;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, SlotState state) { json = std::string(slotStateText(state)); }

void from_json(const nlohmann::json& json, SlotState& state) {
    // get_ref throws a type_error itself when the JSON value is not a string.
    const auto& text = json.get_ref<const std::string&>();
    const auto parsed = slotStateFromText(text);
    if (!parsed) throw nlohmann::json::type_error::create(302, "'" + text + "' is not a slot state", &json);
    // Assigned last, so a failed parse leaves the caller's state untouched.
    state = *parsed;
}

}  // namespace corvane
