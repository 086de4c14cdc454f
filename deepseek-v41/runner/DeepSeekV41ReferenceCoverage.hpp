// How far a V4.1 run went against the range of positions its output was compared with the
// upstream reference inference: the last compared position, the last position the run reached
// (-1 without a generated token) and whether it went past the compared range.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace corvane {

struct DeepSeekV41ReferenceCoverage {
    // No position of this build's output has been compared with the reference yet.
    static constexpr std::int64_t noComparedPosition = -1;

    std::int64_t comparedThroughPosition = noComparedPosition;
    std::int64_t highestPositionReached = -1;
    bool beyondComparedRange = false;

    // The coverage of a run of `promptTokens` prompt ids (0 for a text prompt) that generated
    // `generatedTokens` ids: the prompt takes positions 0 ..< P, every generated id but the last
    // the next one.
    static DeepSeekV41ReferenceCoverage of(std::int64_t promptTokens, std::int64_t generatedTokens,
                                           std::int64_t comparedThroughPosition = noComparedPosition);

    bool operator==(const DeepSeekV41ReferenceCoverage&) const = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV41ReferenceCoverage, comparedThroughPosition, highestPositionReached,
                                   beyondComparedRange)

}  // namespace corvane
