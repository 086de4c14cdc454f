// SlotState: where a buffer-pool slot is in its life (free -> filling -> ready -> leased -> cached/free),
// with the fixed texts reports and JSON use.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

enum class SlotState { free, filling, ready, leased, cached };

// Every case in declaration order.
inline constexpr std::array<SlotState, 5> allSlotStates{SlotState::free, SlotState::filling, SlotState::ready,
                                                        SlotState::leased, SlotState::cached};

// "free", "filling", "ready", "leased", "cached".
std::string_view slotStateText(SlotState state);

// The state whose text is `text`; absent for any other text.
std::optional<SlotState> slotStateFromText(std::string_view text);

void to_json(nlohmann::json& json, SlotState state);
void from_json(const nlohmann::json& json, SlotState& state);  // throws nlohmann::json::type_error on unknown text

}  // namespace corvane
