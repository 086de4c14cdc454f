/*
 * Judges a model's reports by plain comparisons, with a single error for whichever part of a
 * generation step falls short.
 */
#include "runners/engine/DecodePassChecks.hpp"

#include <algorithm>
#include <cmath>

#include "runs/contract/RunError.hpp"

namespace corvane {

bool isPossibleUnitProgress(std::int64_t completed, std::int64_t total) {
    return completed >= 1 && total >= 1 && completed <= total;
}

void checkGenerationStep(const std::string& model, const std::string& unit, std::int64_t completedUnits,
                         std::int64_t unitCount, std::int64_t vocabularySize, std::int64_t tokenID,
                         const std::vector<float>& logits) {
    // The size is compared before the values are scanned, and one NaN or infinity among the logits
    // fails the step.
    const bool whole = completedUnits == unitCount && tokenID >= 0 && tokenID < vocabularySize &&
                       static_cast<std::int64_t>(logits.size()) == vocabularySize &&
                       std::all_of(logits.begin(), logits.end(), [](float value) { return std::isfinite(value); });
    if (!whole) {
        // The unit name is given in the singular, since the message adds the "s" itself.
        throw RunError(RunError::ArtifactNotReady{"the " + model + " generation step returned incomplete " + unit +
                                                  "s, token, or logits"});
    }
}

}  // namespace corvane
