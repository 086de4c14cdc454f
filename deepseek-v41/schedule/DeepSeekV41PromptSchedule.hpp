// The plan of one V4.1 chat turn: continue a matching session state with only the new ids, or
// prefill the conversation's first turn as one block and replay the later ids after it, grouped
// one id per pass or as declared blocks of positions fed as extensions; and why a session state
// was not continued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "deepseek-v41/schedule/DeepSeekV41LaterTurnShape.hpp"

namespace corvane {

// A half-open range of absolute prompt positions.
struct DeepSeekV41PositionRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    friend bool operator==(const DeepSeekV41PositionRange&, const DeepSeekV41PositionRange&) = default;
};

struct DeepSeekV41PromptSchedule {
    struct Continued {
        std::int64_t reusedPositions;
        friend bool operator==(const Continued&, const Continued&) = default;
    };
    struct FirstTurn {
        friend bool operator==(const FirstTurn&, const FirstTurn&) = default;
    };
    struct Replayed {
        friend bool operator==(const Replayed&, const Replayed&) = default;
    };
    using Path = std::variant<Continued, FirstTurn, Replayed>;
    using Groups = std::vector<std::vector<std::int64_t>>;

    Path path;
    std::vector<std::int64_t> block;  // the first turn's ids; empty when continued
    Groups groups;                    // later ids in feeding order
    DeepSeekV41LaterTurnShape laterTurns = DeepSeekV41LaterTurnShape::oneIDPerPass;
    std::optional<std::string> fallbackReason;

    // Throws DeepSeekV41Error (configuration): no prompt ids, a first turn outside 1...n ids, or a
    // declared block that names no positions.
    static DeepSeekV41PromptSchedule make(const std::vector<std::int64_t>& promptTokenIDs,
                                          std::int64_t firstTurnTokenCount,
                                          const std::optional<std::vector<std::int64_t>>& sessionConsumedTokenIDs,
                                          std::int64_t sessionFirstBlockTokenCount,
                                          const std::optional<std::string>& unavailableReason,
                                          DeepSeekV41LaterTurnShape laterTurns,
                                          const std::vector<DeepSeekV41PositionRange>& laterTurnBlocks);

    // The prompt's ids from `start` on, grouped by the shape (a declared block with no positions is
    // refused; ids outside every block are groups of one; the ids after the last block one group).
    static Groups laterGroups(const std::vector<std::int64_t>& promptTokenIDs, std::int64_t start,
                              DeepSeekV41LaterTurnShape shape, const std::vector<DeepSeekV41PositionRange>& blocks);

    // The largest later group of at least two ids an n-id prompt would get from `start` (0 when
    // none); invalid declared blocks count the positions from `start` as one group. Never fails.
    static std::int64_t largestPlannedLaterBlock(std::int64_t idCount, std::int64_t start,
                                                 DeepSeekV41LaterTurnShape shape,
                                                 const std::vector<DeepSeekV41PositionRange>& blocks);

    std::int64_t leadingPositions() const;
    std::int64_t totalPositions() const;
    // Passes the turn takes at `chunkTokens` ids per pass (0 or less counts as 1).
    std::int64_t passCount(std::int64_t chunkTokens) const;

    friend bool operator==(const DeepSeekV41PromptSchedule&, const DeepSeekV41PromptSchedule&) = default;
};

}  // namespace corvane
