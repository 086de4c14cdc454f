// The prompt pass a V4.1 run's progress report belongs to.
#pragma once

#include <cstdint>
#include <optional>

#include "runs/contract/RunRecords.hpp"

namespace corvane {

// Absent before a schedule names its passes; else the pass being fed (capped at the last) of all.
std::optional<RunPromptPassProgress> currentV41PromptPass(std::int64_t passesCompleted, std::int64_t passTotal);

}  // namespace corvane
