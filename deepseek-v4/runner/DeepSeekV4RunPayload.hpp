// The run document of a finished or cancelled V4 run, "deepseek-v4-decode-run.json": what ran
// (publication, source, prompt, knobs, plans), what it produced (tokens, last logits' digest),
// how long each pass took with its phase split, the bytes and the peak against the budget, and
// the teardown. Written pretty-printed with sorted keys, "/" as "\/" and dates as seconds since the
// reference date; a document holding a NaN or an infinity is not written at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"
#include "experts/pinned/DeepSeekV4PinnedTierMetrics.hpp"
#include "runners/documents/PhasedRunDocument.hpp"

namespace corvane {

inline constexpr const char* deepSeekV4RunDocumentFilename = "deepseek-v4-decode-run.json";

// The shared fields (runners/documents) and V4's own: the product memory plan, the pinned tier's
// figures and the bytes it served.
struct DeepSeekV4RunPayload : PhasedRunDocument {
    DeepSeekV4RunPayload() { runner = "deepseek-v4-decode"; }

    std::optional<std::uint64_t> prefillPinnedServedBytes;
    std::vector<std::uint64_t> decodePinnedServedBytes;
    std::optional<DeepSeekV4ProductMemoryPlan> productMemoryPlan;
    std::optional<DeepSeekV4PinnedTierMetrics> pinnedTier;

    bool operator==(const DeepSeekV4RunPayload&) const = default;
};

// Throws JSONEncodingError naming the first non-finite number.
nlohmann::json encodeDeepSeekV4RunPayload(const DeepSeekV4RunPayload& payload);
// The document's bytes, or absent when a number in it is not finite.
std::optional<std::vector<std::uint8_t>> deepSeekV4RunDocumentBytes(const DeepSeekV4RunPayload& payload);

}  // namespace corvane
