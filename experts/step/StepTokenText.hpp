// The texts runs log of what the one-token step cost: a line per pass, and the per-token medians
// of a run's decode passes that benches and the chat print.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experts/step/OneTokenStep.hpp"

namespace corvane {

// "step: 412 operations replayed in 36 stages (0.41 ms), 25 graph operations, 14 evaluations, 40
// buffer allocations, 36 expert kernel calls, 120 operations fused".
std::string stepCountsText(const StepTokenCounts& counts);

// "one-token step per decode token (median of N passes): ..." with each count's median.
std::string oneTokenStepLine(const std::vector<StepTokenCounts>& passes);

// What a run's oneTokenStepLine says, read back (the benches read it from the run's log): the pass
// count, the medians, and what follows "; arena " when the run added its arena (a line of an older
// run without the fused count reads as none fused).
struct OneTokenStepFigures {
    std::size_t passes = 0;
    StepTokenCounts medians;
    std::string arena;
};
// Absent for any other line.
std::optional<OneTokenStepFigures> parseOneTokenStepLine(std::string_view line);

// The medians of each count over the passes (zeros for none).
StepTokenCounts medianStepCounts(const std::vector<StepTokenCounts>& passes);

}  // namespace corvane
