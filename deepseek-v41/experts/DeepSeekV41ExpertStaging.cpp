/*
 * Maps routed experts to runs and counts shared tiles, keeping no state between calls. The
 * grouping itself is left to the shared `expertMajorRuns`, behind a width check that reports in
 * this family's error type.
 */
#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "experts/step/ExpertMajorRuns.hpp"

namespace corvane {

DeepSeekV41ExpertStaging::Runs DeepSeekV41ExpertStaging::expertMajorRuns(const std::vector<std::int64_t>& experts,
                                                                         std::int64_t width, const KeyOf& keyOf) {
    if (width < 1) {
        throw v41::expertsError("staging: an expert-major run needs a width of at least one, got " +
                                std::to_string(width));
    }
    return corvane::expertMajorRuns(experts, {width, keyOf, std::nullopt});
}

std::int64_t DeepSeekV41ExpertStaging::tileCollisions(const std::vector<std::int64_t>& experts,
                                                      const std::function<std::int64_t(std::int64_t)>& tileOf) {
    std::map<std::int64_t, std::int64_t> perTile;
    for (const std::int64_t expert : experts) ++perTile[tileOf(expert)];
    // Counts tiles, not experts: if experts 0, 1 and 5 map to tiles 0, 0 and 2, the result is 1,
    // and a third expert on tile 0 would not raise it.
    return std::count_if(perTile.begin(), perTile.end(), [](const auto& entry) { return entry.second >= 2; });
}

}  // namespace corvane
