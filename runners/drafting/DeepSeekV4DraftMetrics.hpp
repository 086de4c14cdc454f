// The counters of drafting in a DeepSeek V4 run, their ratios and their one-line summary. No
// engine drafts today, so nothing counts into them yet.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

struct DeepSeekV4DraftMetrics {
    std::int64_t draftProposed = 0;
    std::int64_t draftAccepted = 0;
    std::int64_t draftPositions = 0;
    std::int64_t passes = 0;
    std::int64_t tokensEmitted = 0;

    // Each 0 when its denominator is 0 or less.
    double acceptanceRate() const;
    double acceptedPerPosition() const;
    double proposedPerPosition() const;
    double tokensPerPass() const;
    // "Draft accepted 75% (6 of 8 proposed, 5 positions), 1.60 tokens per pass"
    std::string summary() const;

    bool operator==(const DeepSeekV4DraftMetrics&) const = default;
};

// All five members are required when read.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV4DraftMetrics, draftProposed, draftAccepted, draftPositions, passes,
                                   tokensEmitted)

}  // namespace corvane
