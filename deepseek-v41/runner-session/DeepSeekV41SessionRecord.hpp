// What one V4.1 run did with its conversation's session, for the run record: where it restored
// from and how long that took, the path it took (first turn, continued, replayed, full prefill)
// and why no saved state was continued, how the prompt was fed, and what the checkpointer wrote.
// Coded as a JSON object keyed by the field names; `path` always, every other field when present.
// Read back strictly: every key by name, whole numbers in range, the raw texts of the enumerations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "deepseek-v41/schedule/DeepSeekV41PromptSchedule.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

class DeepSeekV41SessionCheckpointer;

struct DeepSeekV41SessionRecord {
    enum class Path { firstTurn, continued, replayed, fullPrefill };

    // A later group of more than one id: its first prompt position and its number of ids.
    struct Block {
        std::int64_t start = 0;
        std::int64_t tokens = 0;
        friend bool operator==(const Block&, const Block&) = default;
    };

    std::optional<std::string> restoredFrom;
    Path path = Path::fullPrefill;
    std::optional<std::int64_t> firstBlockTokens;
    std::optional<std::int64_t> reusedPositions;
    std::optional<std::int64_t> newTokens;
    std::optional<std::int64_t> replayedPasses;
    std::optional<DeepSeekV41LaterTurnShape> laterTurns;
    std::optional<std::vector<Block>> laterBlocks;
    std::optional<std::int64_t> promptPasses;
    std::optional<std::string> fallbackReason;
    std::optional<double> restoreSeconds;
    std::optional<DeepSeekV41SessionOptions::Checkpoint> checkpoint;
    std::optional<std::string> snapshotWrittenTo;
    std::optional<std::uint64_t> snapshotBytes;
    std::optional<std::int64_t> snapshotPositions;
    std::optional<std::string> snapshotTokenSHA256;
    std::optional<double> snapshotSeconds;
    std::optional<std::string> snapshotRefusal;
    std::optional<std::int64_t> snapshotWrites;
    std::optional<std::vector<double>> snapshotWriteSeconds;

    // Records the turn's schedule: its path and that path's figures, the first block, the later
    // blocks and the prompt passes at `passTokens` ids a pass (below 1 counts as 1).
    // `firstTurnStated`: the options gave a first-turn count (a first-turn schedule is then the
    // first-turn path, else a full prefill).
    void noteSchedule(const DeepSeekV41PromptSchedule& schedule, bool firstTurnStated, std::int64_t passTokens);
    // Copies what the checkpointer's writes achieved.
    void noteCheckpoints(const DeepSeekV41SessionCheckpointer& checkpointer);

    // Reads what to_json writes: `path` required, every other key optional (absent or null reads
    // as absent). Throws StrictReadError naming the key's path for a missing path, a value of the
    // wrong type, a number that is not whole or out of range, or an unknown raw text.
    static DeepSeekV41SessionRecord decode(const StrictReader& reader);

    friend bool operator==(const DeepSeekV41SessionRecord&, const DeepSeekV41SessionRecord&) = default;
};

// "first-turn", "continued", "replayed" or "full-prefill".
std::string_view rawValue(DeepSeekV41SessionRecord::Path path);
// None for any other text.
std::optional<DeepSeekV41SessionRecord::Path> sessionPathFromRawValue(std::string_view raw);

void to_json(nlohmann::json& j, DeepSeekV41SessionRecord::Path path);
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV41SessionRecord::Block, start, tokens)
// Optional fields are left out when absent, never written as null.
void to_json(nlohmann::json& j, const DeepSeekV41SessionRecord& record);
// DeepSeekV41SessionRecord::decode over the value; its StrictReadError passes through.
void from_json(const nlohmann::json& j, DeepSeekV41SessionRecord& record);

}  // namespace corvane
