/*
 * Turns a later-turn shape into its stored text and back, with the JSON functions going through
 * the same two text functions so that the spellings are kept once.
 */
#include "deepseek-v41/schedule/DeepSeekV41LaterTurnShape.hpp"

#include <string>

namespace corvane {

std::string_view rawValue(DeepSeekV41LaterTurnShape shape) {
    return shape == DeepSeekV41LaterTurnShape::block ? "block" : "one-id";
}

std::optional<DeepSeekV41LaterTurnShape> laterTurnShapeFromRawValue(std::string_view raw) {
    // Each listed shape is compared through rawValue, so a shape left out of that list would never
    // parse.
    for (const DeepSeekV41LaterTurnShape shape : allDeepSeekV41LaterTurnShapes) {
        if (rawValue(shape) == raw) return shape;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& j, DeepSeekV41LaterTurnShape shape) { j = std::string(rawValue(shape)); }

void from_json(const nlohmann::json& j, DeepSeekV41LaterTurnShape& shape) {
    const std::optional<DeepSeekV41LaterTurnShape> parsed =
        j.is_string() ? laterTurnShapeFromRawValue(j.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) {
        throw nlohmann::json::other_error::create(501, "a later-turn shape is \"one-id\" or \"block\"; got " + j.dump(),
                                                  &j);
    }
    // Assigned only after the check, so a refused value leaves the caller's shape unchanged.
    shape = *parsed;
}

}  // namespace corvane
