#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"

namespace corvane {

DeepSeekV41ExpertStaging::Runs DeepSeekV41ExpertStaging::expertMajorRuns(const std::vector<std::int64_t>& experts,
                                                                         std::int64_t width, const KeyOf& keyOf) {
    if (width < 1) {
        throw v41::expertsError("staging: an expert-major run needs a width of at least one, got " +
                                std::to_string(width));
    }
    const std::set<std::int64_t> distinct(experts.begin(), experts.end());
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> keyed;
    keyed.reserve(distinct.size());
    for (const std::int64_t expert : distinct) {
        const auto key = keyOf(expert);
        keyed.emplace_back(key.first, key.second, expert);
    }
    std::sort(keyed.begin(), keyed.end());

    // Groups of one k1, each at most `width` long.
    Runs groups;
    std::int64_t groupKey = 0;
    for (const auto& triple : keyed) {
        const std::int64_t k1 = std::get<0>(triple);
        if (groups.empty() || k1 != groupKey || static_cast<std::int64_t>(groups.back().size()) >= width) {
            groups.emplace_back();
            groupKey = k1;
        }
        groups.back().push_back(std::get<2>(triple));
    }
    // Whole groups packed into runs.
    Runs runs;
    for (auto& group : groups) {
        if (runs.empty() || static_cast<std::int64_t>(runs.back().size() + group.size()) > width) {
            runs.push_back(std::move(group));
        } else {
            runs.back().insert(runs.back().end(), group.begin(), group.end());
        }
    }
    return runs;
}

std::int64_t DeepSeekV41ExpertStaging::tileCollisions(const std::vector<std::int64_t>& experts,
                                                      const std::function<std::int64_t(std::int64_t)>& tileOf) {
    std::map<std::int64_t, std::int64_t> perTile;
    for (const std::int64_t expert : experts) ++perTile[tileOf(expert)];
    return std::count_if(perTile.begin(), perTile.end(), [](const auto& entry) { return entry.second >= 2; });
}

}  // namespace corvane
