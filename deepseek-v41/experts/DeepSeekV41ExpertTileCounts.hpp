// Routed-expert tile reads and hits of one counting phase, and the phases a run counts in: prefill
// while the prompt is processed, decode afterwards.
#pragma once

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace corvane {

struct DeepSeekV41ExpertTileCounts {
    std::int64_t reads = 0;
    std::int64_t hits = 0;
    friend bool operator==(const DeepSeekV41ExpertTileCounts&, const DeepSeekV41ExpertTileCounts&) = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV41ExpertTileCounts, reads, hits)

enum class DeepSeekV41ExpertCountingPhase : std::int64_t { prefill = 0, decode = 1 };

inline constexpr std::array<DeepSeekV41ExpertCountingPhase, 2> allDeepSeekV41ExpertCountingPhases{
    DeepSeekV41ExpertCountingPhase::prefill, DeepSeekV41ExpertCountingPhase::decode};

}  // namespace corvane
