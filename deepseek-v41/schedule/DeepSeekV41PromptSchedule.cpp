// Forming a turn's schedule: the start (continued or a first-turn block) and the later groups.
#include "deepseek-v41/schedule/DeepSeekV41PromptSchedule.hpp"

#include <algorithm>

#include "deepseek-v41/schedule/DeepSeekV41SessionPath.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {

namespace {

std::int64_t sizeOf(const std::vector<std::int64_t>& ids) { return static_cast<std::int64_t>(ids.size()); }

// Half-open and unchecked: callers must pass 0 <= from <= to <= the number of ids.
std::vector<std::int64_t> slice(const std::vector<std::int64_t>& ids, std::int64_t from, std::int64_t to) {
    return std::vector<std::int64_t>(ids.begin() + from, ids.begin() + to);
}

// Division rounded up: 10 ids at 4 per pass take 3 passes, and 0 ids take none. The chunk must be
// at least 1.
std::int64_t passesOf(std::int64_t count, std::int64_t chunk) { return (count + chunk - 1) / chunk; }

// The size of the largest group of at least two ids; 0 when none.
std::int64_t largestGroup(const DeepSeekV41PromptSchedule::Groups& groups) {
    std::int64_t largest = 0;
    for (const auto& group : groups)
        if (group.size() >= 2) largest = std::max(largest, sizeOf(group));
    return largest;
}

}  // namespace

DeepSeekV41PromptSchedule::Groups DeepSeekV41PromptSchedule::laterGroups(
    const std::vector<std::int64_t>& prompt, std::int64_t start, DeepSeekV41LaterTurnShape shape,
    const std::vector<DeepSeekV41PositionRange>& blocks) {
    const std::int64_t n = sizeOf(prompt);
    Groups groups;
    // A negative start counts as 0. A start at or past the end returns no groups before the
    // declared blocks are even checked.
    start = std::max<std::int64_t>(start, 0);
    if (start >= n) return groups;
    // This shape ignores the declared blocks, so an invalid one is not refused here.
    if (shape == DeepSeekV41LaterTurnShape::oneIDPerPass) {
        for (std::int64_t i = start; i < n; ++i) groups.push_back({prompt[static_cast<std::size_t>(i)]});
        return groups;
    }
    // Every block is checked before any group is formed, including those that lie before the
    // start. One reaching past the prompt's end passes and is clipped below.
    for (const DeepSeekV41PositionRange& range : blocks) {
        if (range.lower < 0 || range.lower >= range.upper) {
            throw DeepSeekV41Error::configuration("a later turn's block " + std::to_string(range.lower) + "..<" +
                                                  std::to_string(range.upper) + " names no prompt positions");
        }
    }
    // Sorted in a copy so that one forward walk with a cursor feeds each id once, in prompt order,
    // whatever order the blocks were declared in.
    std::vector<DeepSeekV41PositionRange> sorted = blocks;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.lower < b.lower; });
    std::int64_t cursor = start;
    // Example with 12 ids, start 3 and blocks 5..<8 and 7..<10: ids 3 and 4 go alone, then 5..<8
    // as a group. The overlap is cut to 8..<10, and 10..<12 is left for the tail.
    for (const DeepSeekV41PositionRange& range : sorted) {
        const std::int64_t end = std::min(range.upper, n);
        if (end <= cursor) continue;
        const std::int64_t begin = std::max(range.lower, cursor);
        // The bound by end matters for a block that begins past the prompt: the remaining ids are
        // then fed singly and no slice is taken.
        for (std::int64_t i = cursor; i < std::min(begin, end); ++i)
            groups.push_back({prompt[static_cast<std::size_t>(i)]});
        if (begin < end) groups.push_back(slice(prompt, begin, end));
        cursor = end;
    }
    // With no declared blocks this makes everything from the start one group.
    if (cursor < n) groups.push_back(slice(prompt, cursor, n));
    return groups;
}

DeepSeekV41PromptSchedule DeepSeekV41PromptSchedule::make(
    const std::vector<std::int64_t>& prompt, std::int64_t firstTurn,
    const std::optional<std::vector<std::int64_t>>& consumed, std::int64_t sessionFirstBlock,
    const std::optional<std::string>& unavailableReason, DeepSeekV41LaterTurnShape laterTurns,
    const std::vector<DeepSeekV41PositionRange>& laterTurnBlocks) {
    const std::int64_t n = sizeOf(prompt);
    if (n == 0) throw DeepSeekV41Error::configuration("a turn needs at least one prompt token");
    // This range also keeps the slice for the first block within the prompt and never empty.
    if (firstTurn < 1 || firstTurn > n) {
        throw DeepSeekV41Error::configuration("a first turn of " + std::to_string(firstTurn) + " ids cannot open a " +
                                              std::to_string(n) + "-id conversation");
    }
    DeepSeekV41PromptSchedule schedule;
    schedule.laterTurns = laterTurns;
    // The caller's reason stands only when no consumed ids were given; a state that is given but
    // not continued replaces it.
    std::optional<std::string> reason = unavailableReason;
    if (consumed) {
        // A state opened with another first block size is turned down without comparing its ids,
        // even if they would match.
        if (sessionFirstBlock == firstTurn) {
            const DeepSeekV41SessionPath path = DeepSeekV41SessionPath::decide(consumed, prompt);
            if (const auto* continued = std::get_if<DeepSeekV41SessionPath::Continued>(&path.value)) {
                // The block and the fallback reason stay empty on this path, and the caller's
                // reason is dropped.
                schedule.path = Continued{continued->reusedPositions};
                schedule.groups = laterGroups(prompt, continued->reusedPositions, laterTurns, laterTurnBlocks);
                return schedule;
            }
            reason = std::get<DeepSeekV41SessionPath::FullPrefill>(path.value).reason;
        } else {
            reason = "the session state was opened with a " + std::to_string(sessionFirstBlock) +
                     "-id first block and this conversation's first turn is " + std::to_string(firstTurn) + " ids";
        }
    }
    schedule.block = slice(prompt, 0, firstTurn);
    schedule.groups = laterGroups(prompt, firstTurn, laterTurns, laterTurnBlocks);
    // No later ids means the prompt is exactly the first turn; otherwise the later ids are
    // replayed after the block.
    schedule.path = schedule.groups.empty() ? Path{FirstTurn{}} : Path{Replayed{}};
    schedule.fallbackReason = std::move(reason);
    return schedule;
}

std::int64_t DeepSeekV41PromptSchedule::largestPlannedLaterBlock(std::int64_t n, std::int64_t start,
                                                                 DeepSeekV41LaterTurnShape shape,
                                                                 const std::vector<DeepSeekV41PositionRange>& blocks) {
    if (shape != DeepSeekV41LaterTurnShape::block || start < 0 || start >= n) return 0;
    // Only group sizes matter here, so the positions themselves stand in for the ids.
    std::vector<std::int64_t> positions(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) positions[static_cast<std::size_t>(i)] = i;
    Groups groups;
    try {
        groups = laterGroups(positions, start, shape, blocks);
    } catch (const DeepSeekV41Error&) {
        // One group from the start to the end is the largest that could be formed: 20 ids from 12
        // give 8.
        groups = {slice(positions, start, n)};
    }
    return largestGroup(groups);
}

std::int64_t DeepSeekV41PromptSchedule::leadingPositions() const {
    if (const auto* continued = std::get_if<Continued>(&path)) return continued->reusedPositions;
    return sizeOf(block);
}

std::int64_t DeepSeekV41PromptSchedule::totalPositions() const {
    std::int64_t total = leadingPositions();
    // The later groups cover each remaining id once, so a schedule built by make totals the
    // prompt's length.
    for (const auto& group : groups) total += sizeOf(group);
    return total;
}

std::int64_t DeepSeekV41PromptSchedule::passCount(std::int64_t chunkTokens) const {
    const std::int64_t chunk = std::max<std::int64_t>(chunkTokens, 1);
    std::int64_t passes = passesOf(sizeOf(block), chunk);
    // Groups never share a pass, so each is rounded up by itself: a block of 9 and groups of 1, 1
    // and 6 at 4 per pass take 3 + 1 + 1 + 2 = 7.
    for (const auto& group : groups) passes += std::max<std::int64_t>(passesOf(sizeOf(group), chunk), 1);
    return passes;
}

}  // namespace corvane
