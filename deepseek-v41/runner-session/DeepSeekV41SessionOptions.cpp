/*
 * Turns message flags into the position ranges of later user turns, and converts the checkpoint
 * cadence to and from its text. One name table serves both directions, so the JSON writer and
 * reader accept the same words.
 */
#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"

#include <string>

#include "runners/documents/RawValueNames.hpp"

namespace corvane {

namespace {

using Checkpoint = DeepSeekV41SessionOptions::Checkpoint;
constexpr auto checkpointNames =
    rawValueNames<Checkpoint>({{Checkpoint::atRelease, "at-release"}, {Checkpoint::everyPass, "every-pass"}});

}  // namespace

// Example: flags {false, true, false, true}, with counts of 10 for three messages and 18 for four.
// The first user message is 1, the later turn starts at message 3, and the result is the single
// range [9, 18).
std::vector<DeepSeekV41PositionRange> DeepSeekV41SessionOptions::makeLaterTurnBlocks(
    const std::vector<bool>& userFlags, const PromptTokenCount& promptTokenCount) {
    const auto n = static_cast<std::int64_t>(userFlags.size());
    const auto isUser = [&](std::int64_t i) { return userFlags[static_cast<std::size_t>(i)]; };
    // With no user message this reaches n, the main loop never starts and the list is empty.
    std::int64_t first = 0;
    while (first < n && !isUser(first)) ++first;
    std::vector<DeepSeekV41PositionRange> blocks;
    std::int64_t i = first + 1;
    while (i < n) {
        // The second test catches user messages that directly follow the first one. Later runs of
        // user messages are jumped over whole by `i = end`, so they become one turn.
        if (!isUser(i) || isUser(i - 1)) {
            ++i;
            continue;
        }
        std::int64_t end = i + 1;
        while (end < n && isUser(end)) ++end;
        const std::int64_t before = promptTokenCount(i);
        const std::int64_t through = promptTokenCount(end);
        // A count below 1 would start the block before position 0 (and keeps `before - 1` in range).
        if (before >= 1 && before - 1 < through) blocks.push_back({before - 1, through});
        i = end;
    }
    return blocks;
}

std::string_view rawValue(Checkpoint checkpoint) { return checkpointNames.name(checkpoint); }

std::optional<Checkpoint> checkpointFromRawValue(std::string_view raw) { return checkpointNames.value(raw); }

void to_json(nlohmann::json& j, Checkpoint checkpoint) { j = std::string(rawValue(checkpoint)); }

void from_json(const nlohmann::json& j, Checkpoint& checkpoint) {
    // The type check comes first because get_ref throws its own type error on a non-string. This
    // way wrong types and unknown words get the same message.
    const std::optional<Checkpoint> parsed =
        j.is_string() ? checkpointFromRawValue(j.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) {
        throw nlohmann::json::other_error::create(
            501, "a session checkpoint is \"every-pass\" or \"at-release\"; got " + j.dump(), &j);
    }
    checkpoint = *parsed;
}

}  // namespace corvane
