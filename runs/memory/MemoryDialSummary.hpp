// A pin plan told in short texts for a person: budget, headline, what is held, what each token
// reads, projected token time, read-ahead, the next step up the dial, the floor and warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runs/memory/PinPlan.hpp"

namespace corvane {

struct MemoryDialSummary {
    std::string budgetLabel;
    std::string headline;
    std::vector<std::pair<std::int64_t, std::int64_t>> pinnedLayerRanges;  // closed ranges
    std::string residencyLabel;
    std::string perTokenLabel;
    double savedFraction = 0;
    std::optional<std::string> tokenSecondsLabel;
    std::string readAheadLabel;
    std::optional<std::string> nextStepLabel;
    std::optional<std::uint64_t> nextStepBudgetBytes;
    std::string floorLabel;
    std::vector<std::string> warnings;

    explicit MemoryDialSummary(const PinPlan& plan);

    // Bytes / 2^30 with 0, 1 or 2 decimals (from 100, from 10, below 10).
    static std::string gibibytesText(std::uint64_t bytes);
    // Whole GiB as digits, otherwise gibibytesText; followed by " GiB".
    static std::string budgetText(std::uint64_t bytes);

    bool operator==(const MemoryDialSummary&) const = default;
};

}  // namespace corvane
