/*
 * Fills in the record of a run and converts it to and from JSON. The schedule note derives its
 * counts by walking the planned groups, and the checkpoint note later copies the results of the
 * writes; the two set separate fields, so neither disturbs the other. Encoding and decoding go
 * member by member under the same key names, so a new field has to be added to both. The path is
 * the one member that decoding requires.
 */
#include "deepseek-v41/runner-session/DeepSeekV41SessionRecord.hpp"

#include <algorithm>
#include <variant>

#include "deepseek-v41/runner-session/DeepSeekV41SessionCheckpointer.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runners/documents/RawValueNames.hpp"
#include "storage/core/JSONOutput.hpp"

namespace corvane {

namespace {

// Rounds up, so a partly filled pass counts as one: 10 ids at 4 per pass take 3 passes, and 0 ids
// take none. The pass size must be at least 1.
std::int64_t passesOf(std::size_t ids, std::int64_t passTokens) {
    return ceilingDivide(static_cast<std::int64_t>(ids), passTokens);
}

using Path = DeepSeekV41SessionRecord::Path;
constexpr auto pathNames = rawValueNames<Path>({{Path::fullPrefill, "full-prefill"},
                                                {Path::firstTurn, "first-turn"},
                                                {Path::continued, "continued"},
                                                {Path::replayed, "replayed"}});

DeepSeekV41SessionRecord::Path decodePath(const StrictReader& reader) {
    const auto path = sessionPathFromRawValue(reader.string());
    // The dereference below relies on `fail` not returning. The two decoders after this one follow
    // the same pattern.
    if (!path) reader.fail("one of \"first-turn\", \"continued\", \"replayed\", \"full-prefill\"");
    return *path;
}

DeepSeekV41LaterTurnShape decodeLaterTurns(const StrictReader& reader) {
    const auto shape = laterTurnShapeFromRawValue(reader.string());
    if (!shape) reader.fail("one of \"one-id\", \"block\"");
    return *shape;
}

DeepSeekV41SessionOptions::Checkpoint decodeCheckpoint(const StrictReader& reader) {
    const auto checkpoint = checkpointFromRawValue(reader.string());
    if (!checkpoint) reader.fail("one of \"every-pass\", \"at-release\"");
    return *checkpoint;
}

}  // namespace

void DeepSeekV41SessionRecord::noteSchedule(const DeepSeekV41PromptSchedule& schedule, bool firstTurnStated,
                                            std::int64_t passTokens) {
    // A pass size of zero or less counts as 1, which keeps the division valid.
    const std::int64_t pass = std::max<std::int64_t>(passTokens, 1);
    const auto firstBlock = static_cast<std::int64_t>(schedule.block.size());
    // An empty first block is recorded as absent, not as 0.
    firstBlockTokens = firstBlock == 0 ? std::nullopt : std::optional<std::int64_t>(firstBlock);
    fallbackReason = schedule.fallbackReason;
    laterTurns = schedule.laterTurns;

    const auto* continuedPath = std::get_if<DeepSeekV41PromptSchedule::Continued>(&schedule.path);
    // The later groups begin where the covered positions end: after the reused ones on a continued
    // path, otherwise after the first block.
    std::int64_t position = continuedPath ? continuedPath->reusedPositions : firstBlock;
    std::int64_t laterIDs = 0;
    std::int64_t laterPasses = 0;
    std::vector<Block> blocks;
    // Example: 100 reused positions, groups of 1, 10 and 1 ids, 4 ids per pass. Only {101, 10} is
    // listed as a block, the later ids add up to 12, and the passes to 1 + 3 + 1 = 5.
    for (const auto& group : schedule.groups) {
        const auto size = static_cast<std::int64_t>(group.size());
        // A group of one id is not listed, but it still moves the position on for the groups after
        // it.
        if (size > 1) blocks.push_back({position, size});
        position += size;
        laterIDs += size;
        // Rounded per group, because a pass does not span two groups: two groups of 5 ids at 4 per
        // pass take 4 passes, not 3.
        laterPasses += passesOf(group.size(), pass);
    }
    laterBlocks = blocks.empty() ? std::nullopt : std::optional<std::vector<Block>>(std::move(blocks));
    promptPasses = passesOf(schedule.block.size(), pass) + laterPasses;

    // Cleared first, so a record noted twice holds no values from the earlier path.
    reusedPositions.reset();
    newTokens.reset();
    replayedPasses.reset();
    if (continuedPath) {
        path = Path::continued;
        reusedPositions = continuedPath->reusedPositions;
        newTokens = laterIDs;
    } else if (std::holds_alternative<DeepSeekV41PromptSchedule::Replayed>(schedule.path)) {
        path = Path::replayed;
        // Counts the passes over the later groups only; those of the first block appear just in
        // promptPasses.
        replayedPasses = laterPasses;
    } else {
        // Nothing was continued or replayed, so the name depends on whether the options stated a
        // first-turn length.
        path = firstTurnStated ? Path::firstTurn : Path::fullPrefill;
    }
}

void DeepSeekV41SessionRecord::noteCheckpoints(const DeepSeekV41SessionCheckpointer& checkpointer) {
    checkpoint = checkpointer.cadence();
    // Present once any write has succeeded. If a later write failed, the record holds both the
    // older snapshot and the refusal.
    if (const auto& summary = checkpointer.lastSummary()) {
        snapshotWrittenTo = checkpointer.url().string();
        snapshotBytes = summary->fileBytes;
        snapshotPositions = summary->positions;
        snapshotTokenSHA256 = summary->tokenSHA256;
    }
    snapshotRefusal = checkpointer.lastRefusal();
    const std::vector<double>& seconds = checkpointer.seconds();
    // The duration of the last attempt, even if it failed. With no attempts this is absent while
    // snapshotWrites is 0.
    snapshotSeconds = seconds.empty() ? std::nullopt : std::optional<double>(seconds.back());
    snapshotWrites = static_cast<std::int64_t>(seconds.size());
    snapshotWriteSeconds = seconds;
}

std::string_view rawValue(DeepSeekV41SessionRecord::Path path) { return pathNames.name(path); }

std::optional<DeepSeekV41SessionRecord::Path> sessionPathFromRawValue(std::string_view raw) {
    return pathNames.value(raw);
}

DeepSeekV41SessionRecord DeepSeekV41SessionRecord::decode(const StrictReader& r) {
    DeepSeekV41SessionRecord record;
    record.restoredFrom = r.optionalString("restoredFrom");
    record.path = decodePath(r.member("path"));
    record.firstBlockTokens = r.optionalInt64("firstBlockTokens");
    record.reusedPositions = r.optionalInt64("reusedPositions");
    record.newTokens = r.optionalInt64("newTokens");
    record.replayedPasses = r.optionalInt64("replayedPasses");
    if (const auto shape = r.optionalMember("laterTurns")) record.laterTurns = decodeLaterTurns(*shape);
    // A missing member leaves the list absent, while an empty array decodes to an empty list.
    // noteSchedule itself records the absent form when there are no blocks.
    if (const auto blocks = r.optionalMember("laterBlocks")) {
        std::vector<Block> decoded;
        for (const StrictReader& block : blocks->elements()) {
            decoded.push_back({block.int64("start"), block.int64("tokens")});
        }
        record.laterBlocks = std::move(decoded);
    }
    record.promptPasses = r.optionalInt64("promptPasses");
    record.fallbackReason = r.optionalString("fallbackReason");
    record.restoreSeconds = r.optionalNumber("restoreSeconds");
    if (const auto cadence = r.optionalMember("checkpoint")) record.checkpoint = decodeCheckpoint(*cadence);
    record.snapshotWrittenTo = r.optionalString("snapshotWrittenTo");
    record.snapshotBytes = r.optionalUInt64("snapshotBytes");
    record.snapshotPositions = r.optionalInt64("snapshotPositions");
    record.snapshotTokenSHA256 = r.optionalString("snapshotTokenSHA256");
    record.snapshotSeconds = r.optionalNumber("snapshotSeconds");
    record.snapshotRefusal = r.optionalString("snapshotRefusal");
    record.snapshotWrites = r.optionalInt64("snapshotWrites");
    // Absent and empty differ here: noteCheckpoints sets the list even when no write was
    // attempted.
    if (const auto seconds = r.optionalMember("snapshotWriteSeconds")) {
        std::vector<double> decoded;
        for (const StrictReader& element : seconds->elements()) decoded.push_back(element.number());
        record.snapshotWriteSeconds = std::move(decoded);
    }
    return record;
}

void to_json(nlohmann::json& j, DeepSeekV41SessionRecord::Path path) { j = std::string(rawValue(path)); }

void to_json(nlohmann::json& j, const DeepSeekV41SessionRecord& record) {
    // Replaces whatever the target held, so no older keys remain.
    j = nlohmann::json::object();
    encodeIfPresent(j, "restoredFrom", record.restoredFrom);
    // Written unconditionally, since decoding reads this member as a required one.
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

void from_json(const nlohmann::json& j, DeepSeekV41SessionRecord& record) {
    // The record is decoded in full before the assignment, so a refused document leaves the target
    // unchanged.
    record = DeepSeekV41SessionRecord::decode(StrictReader(j));
}

}  // namespace corvane
