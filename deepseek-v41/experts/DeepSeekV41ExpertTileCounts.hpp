// Routed-expert tile reads and hits of one counting phase, and the phases a run counts in: prefill
// while the prompt is processed, decode afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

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

// The phase of a raw value: 0 prefill, 1 decode, none otherwise.
inline std::optional<DeepSeekV41ExpertCountingPhase> expertCountingPhaseFromRawValue(std::int64_t raw) {
    if (raw == 0) return DeepSeekV41ExpertCountingPhase::prefill;
    if (raw == 1) return DeepSeekV41ExpertCountingPhase::decode;
    return std::nullopt;
}

}  // namespace corvane
