// How the ids of a conversation's later turns are fed after its first block: one id per pass, or
// declared blocks of positions as extensions. Stored in session options by its raw text.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

enum class DeepSeekV41LaterTurnShape { oneIDPerPass, block };

inline constexpr DeepSeekV41LaterTurnShape allDeepSeekV41LaterTurnShapes[] = {DeepSeekV41LaterTurnShape::oneIDPerPass,
                                                                              DeepSeekV41LaterTurnShape::block};

// "one-id" or "block".
std::string_view rawValue(DeepSeekV41LaterTurnShape shape);
// None for any other text.
std::optional<DeepSeekV41LaterTurnShape> laterTurnShapeFromRawValue(std::string_view raw);

// JSON: the raw text; any other text is refused (nlohmann::json::other_error).
void to_json(nlohmann::json& j, DeepSeekV41LaterTurnShape shape);
void from_json(const nlohmann::json& j, DeepSeekV41LaterTurnShape& shape);

}  // namespace corvane
