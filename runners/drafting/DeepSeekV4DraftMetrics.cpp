/*
 * Turns the drafting counters into ratios and a summary line, with one shared helper keeping a
 * zero denominator from dividing.
 */
#include "runners/drafting/DeepSeekV4DraftMetrics.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane {

namespace {

// Both counts are widened to double before dividing, so 6 of 8 gives 0.75, not 0.
double ratio(std::int64_t numerator, std::int64_t denominator) {
    return denominator > 0 ? static_cast<double>(numerator) / static_cast<double>(denominator) : 0.0;
}

}  // namespace

double DeepSeekV4DraftMetrics::acceptanceRate() const { return ratio(draftAccepted, draftProposed); }
double DeepSeekV4DraftMetrics::acceptedPerPosition() const { return ratio(draftAccepted, draftPositions); }
double DeepSeekV4DraftMetrics::proposedPerPosition() const { return ratio(draftProposed, draftPositions); }
double DeepSeekV4DraftMetrics::tokensPerPass() const { return ratio(tokensEmitted, passes); }

std::string DeepSeekV4DraftMetrics::summary() const {
    char line[256];
    const int length = std::snprintf(
        line, sizeof line, "Draft accepted %.0f%% (%lld of %lld proposed, %lld positions), %.2f tokens per pass",
        acceptanceRate() * 100.0, static_cast<long long>(draftAccepted), static_cast<long long>(draftProposed),
        static_cast<long long>(draftPositions), tokensPerPass());
    // snprintf returns the length the full text needs, which may exceed the buffer, so it is
    // capped at the 255 characters that fit; a negative result means a formatting error and gives
    // an empty line.
    return length < 0 ? std::string() : std::string(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

}  // namespace corvane
