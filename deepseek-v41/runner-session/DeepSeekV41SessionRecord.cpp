#include "deepseek-v41/runner-session/DeepSeekV41SessionRecord.hpp"

#include <algorithm>
#include <variant>

#include "deepseek-v41/runner-session/DeepSeekV41SessionCheckpointer.hpp"
#include "storage/core/JSONOutput.hpp"

namespace corvane {

namespace {

std::int64_t passesOf(std::size_t ids, std::int64_t passTokens) {
    const auto count = static_cast<std::int64_t>(ids);
    return count / passTokens + (count % passTokens != 0 ? 1 : 0);
}

}  // namespace

void DeepSeekV41SessionRecord::noteSchedule(const DeepSeekV41PromptSchedule& schedule, bool firstTurnStated,
                                            std::int64_t passTokens) {
    const std::int64_t pass = std::max<std::int64_t>(passTokens, 1);
    const auto firstBlock = static_cast<std::int64_t>(schedule.block.size());
    firstBlockTokens = firstBlock == 0 ? std::nullopt : std::optional<std::int64_t>(firstBlock);
    fallbackReason = schedule.fallbackReason;
    laterTurns = schedule.laterTurns;

    const auto* continuedPath = std::get_if<DeepSeekV41PromptSchedule::Continued>(&schedule.path);
    std::int64_t position = continuedPath ? continuedPath->reusedPositions : firstBlock;
    std::int64_t laterIDs = 0;
    std::int64_t laterPasses = 0;
    std::vector<Block> blocks;
    for (const auto& group : schedule.groups) {
        const auto size = static_cast<std::int64_t>(group.size());
        if (size > 1) blocks.push_back({position, size});
        position += size;
        laterIDs += size;
        laterPasses += passesOf(group.size(), pass);
    }
    laterBlocks = blocks.empty() ? std::nullopt : std::optional<std::vector<Block>>(std::move(blocks));
    promptPasses = passesOf(schedule.block.size(), pass) + laterPasses;

    reusedPositions.reset();
    newTokens.reset();
    replayedPasses.reset();
    if (continuedPath) {
        path = Path::continued;
        reusedPositions = continuedPath->reusedPositions;
        newTokens = laterIDs;
    } else if (std::holds_alternative<DeepSeekV41PromptSchedule::Replayed>(schedule.path)) {
        path = Path::replayed;
        replayedPasses = laterPasses;
    } else {
        path = firstTurnStated ? Path::firstTurn : Path::fullPrefill;
    }
}

void DeepSeekV41SessionRecord::noteCheckpoints(const DeepSeekV41SessionCheckpointer& checkpointer) {
    checkpoint = checkpointer.cadence();
    if (const auto& summary = checkpointer.lastSummary()) {
        snapshotWrittenTo = checkpointer.url().string();
        snapshotBytes = summary->fileBytes;
        snapshotPositions = summary->positions;
        snapshotTokenSHA256 = summary->tokenSHA256;
    }
    snapshotRefusal = checkpointer.lastRefusal();
    const std::vector<double>& seconds = checkpointer.seconds();
    snapshotSeconds = seconds.empty() ? std::nullopt : std::optional<double>(seconds.back());
    snapshotWrites = static_cast<std::int64_t>(seconds.size());
    snapshotWriteSeconds = seconds;
}

std::string_view rawValue(DeepSeekV41SessionRecord::Path path) {
    switch (path) {
        case DeepSeekV41SessionRecord::Path::firstTurn:
            return "first-turn";
        case DeepSeekV41SessionRecord::Path::continued:
            return "continued";
        case DeepSeekV41SessionRecord::Path::replayed:
            return "replayed";
        case DeepSeekV41SessionRecord::Path::fullPrefill:
            return "full-prefill";
    }
    return "full-prefill";
}

void to_json(nlohmann::json& j, DeepSeekV41SessionRecord::Path path) { j = std::string(rawValue(path)); }

void to_json(nlohmann::json& j, const DeepSeekV41SessionRecord& record) {
    j = nlohmann::json::object();
    encodeIfPresent(j, "restoredFrom", record.restoredFrom);
    j["path"] = record.path;
    encodeIfPresent(j, "firstBlockTokens", record.firstBlockTokens);
    encodeIfPresent(j, "reusedPositions", record.reusedPositions);
    encodeIfPresent(j, "newTokens", record.newTokens);
    encodeIfPresent(j, "replayedPasses", record.replayedPasses);
    encodeIfPresent(j, "laterTurns", record.laterTurns);
    encodeIfPresent(j, "laterBlocks", record.laterBlocks);
    encodeIfPresent(j, "promptPasses", record.promptPasses);
    encodeIfPresent(j, "fallbackReason", record.fallbackReason);
    encodeIfPresent(j, "restoreSeconds", record.restoreSeconds);
    encodeIfPresent(j, "checkpoint", record.checkpoint);
    encodeIfPresent(j, "snapshotWrittenTo", record.snapshotWrittenTo);
    encodeIfPresent(j, "snapshotBytes", record.snapshotBytes);
    encodeIfPresent(j, "snapshotPositions", record.snapshotPositions);
    encodeIfPresent(j, "snapshotTokenSHA256", record.snapshotTokenSHA256);
    encodeIfPresent(j, "snapshotSeconds", record.snapshotSeconds);
    encodeIfPresent(j, "snapshotRefusal", record.snapshotRefusal);
    encodeIfPresent(j, "snapshotWrites", record.snapshotWrites);
    encodeIfPresent(j, "snapshotWriteSeconds", record.snapshotWriteSeconds);
}

}  // namespace corvane
