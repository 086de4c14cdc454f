#include "deepseek-v41/runner/DeepSeekV41RunProgress.hpp"

#include <algorithm>
#include <cmath>

#include "runs/contract/RunError.hpp"

namespace corvane {

bool isPossibleV41BlockProgress(std::int64_t completed, std::int64_t total) {
    return completed >= 1 && total >= 1 && completed <= total;
}

std::optional<RunPromptPassProgress> currentV41PromptPass(std::int64_t passesCompleted, std::int64_t passTotal) {
    if (passTotal < 1) return std::nullopt;
    const std::int64_t pass = passesCompleted < passTotal ? passesCompleted + 1 : passTotal;
    return RunPromptPassProgress{pass, passTotal};
}

void checkV41GenerationStep(std::int64_t completedBlocks, std::int64_t blockCount, std::int64_t vocabularySize,
                            std::int64_t tokenID, const std::vector<float>& logits) {
    const bool whole = completedBlocks == blockCount && tokenID >= 0 && tokenID < vocabularySize &&
                       static_cast<std::int64_t>(logits.size()) == vocabularySize &&
                       std::all_of(logits.begin(), logits.end(), [](float value) { return std::isfinite(value); });
    if (!whole) {
        throw RunError(
            RunError::ArtifactNotReady{"the V4.1 generation step returned incomplete blocks, token, or logits"});
    }
}

}  // namespace corvane
