// What one V4.1 chat turn is told about its conversation's session-state file: where to restore
// the generation state from and where to write it, how many leading prompt ids form the
// conversation's first block, how the later turns' ids are grouped, and when to write. Also the
// later-turn blocks a conversation's messages give.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/schedule/DeepSeekV41LaterTurnShape.hpp"
#include "deepseek-v41/schedule/DeepSeekV41PromptSchedule.hpp"

namespace corvane {

struct DeepSeekV41SessionOptions {
    // When the generation state is written: after every pass, or once when the run lets go of it.
    enum class Checkpoint { everyPass, atRelease };

    // Absent: the run starts fresh.
    std::optional<std::filesystem::path> restoreFrom;
    // Absent: the run writes nothing.
    std::optional<std::filesystem::path> writeTo;
    // Absent: the whole prompt is the first block.
    std::optional<std::int64_t> firstTurnTokenCount;
    Checkpoint checkpoint = Checkpoint::atRelease;
    DeepSeekV41LaterTurnShape laterTurns = DeepSeekV41LaterTurnShape::oneIDPerPass;
    // One half-open range of prompt positions per later turn; used with `block`.
    std::vector<DeepSeekV41PositionRange> laterTurnBlocks;

    // For n, the number of ids of the chat prompt rendered from the first n messages; may throw.
    using PromptTokenCount = std::function<std::int64_t(std::int64_t messages)>;

    // One range per later user turn, in message order, from one flag per message (true for a user
    // message). A turn's range starts at the last id of the prompt rendered before it and ends
    // where the prompt rendered through its last consecutive user message ends; user messages
    // right after the first one form no turn, and an empty or negative range is left out. A
    // failing count ends the computation with its exception (no partial list).
    static std::vector<DeepSeekV41PositionRange> makeLaterTurnBlocks(const std::vector<bool>& userFlags,
                                                                     const PromptTokenCount& promptTokenCount);

    friend bool operator==(const DeepSeekV41SessionOptions&, const DeepSeekV41SessionOptions&) = default;
};

// "every-pass" or "at-release".
std::string_view rawValue(DeepSeekV41SessionOptions::Checkpoint checkpoint);
// None for any other text.
std::optional<DeepSeekV41SessionOptions::Checkpoint> checkpointFromRawValue(std::string_view raw);

// JSON: the raw text; any other value is refused (nlohmann::json::other_error).
void to_json(nlohmann::json& j, DeepSeekV41SessionOptions::Checkpoint checkpoint);
void from_json(const nlohmann::json& j, DeepSeekV41SessionOptions::Checkpoint& checkpoint);

}  // namespace corvane
