// The checks a decode run makes of what its model reports: whether a unit-progress report (layers
// or blocks of a pass) is possible, and whether a generation step came back whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// Completed and total both at least 1 and completed not above total.
bool isPossibleUnitProgress(std::int64_t completed, std::int64_t total);

// Throws RunError artifactNotReady ("the <model> generation step returned incomplete <unit>s,
// token, or logits") unless every unit ran, the token lies in the vocabulary and the logits are
// one finite value per vocabulary entry.
void checkGenerationStep(const std::string& model, const std::string& unit, std::int64_t completedUnits,
                         std::int64_t unitCount, std::int64_t vocabularySize, std::int64_t tokenID,
                         const std::vector<float>& logits);

}  // namespace corvane
