// The checks and small records behind a V4.1 run's progress reports: whether a block-progress
// report is possible, the prompt pass a report belongs to, whether a generation step came back
// whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"

namespace corvane {

inline constexpr const char* deepSeekV41InvalidBlockProgressReason =
    "the V4.1 workload reported an invalid block progress boundary";

// Completed and total both at least 1 and completed not above total.
bool isPossibleV41BlockProgress(std::int64_t completed, std::int64_t total);

// Absent before a schedule names its passes; else the pass being fed (capped at the last) of all.
std::optional<RunPromptPassProgress> currentV41PromptPass(std::int64_t passesCompleted, std::int64_t passTotal);

// Throws RunError artifactNotReady unless every block ran, the token lies in the vocabulary and the
// logits are one finite value per vocabulary entry.
void checkV41GenerationStep(std::int64_t completedBlocks, std::int64_t blockCount, std::int64_t vocabularySize,
                            std::int64_t tokenID, const std::vector<float>& logits);

}  // namespace corvane
