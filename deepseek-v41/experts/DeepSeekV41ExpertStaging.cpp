#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"

namespace corvane {

DeepSeekV41ExpertStaging::DeepSeekV41ExpertStaging(const std::vector<std::int64_t>& experts, const SlotOf& slotOf) {
    std::vector<std::pair<std::int64_t, std::int64_t>> placed;
    placed.reserve(experts.size());
    std::set<std::int64_t> distinct;
    for (const std::int64_t expert : experts) {
        placed.push_back(slotOf(expert));
        distinct.insert(placed.back().first);
    }
    tiles.assign(distinct.begin(), distinct.end());
    slots.reserve(experts.size());
    for (std::size_t i = 0; i < experts.size(); ++i) {
        const std::int64_t tile = placed[i].first;
        const auto at = std::lower_bound(tiles.begin(), tiles.end(), tile);
        slots.push_back({experts[i], tile, placed[i].second, static_cast<std::int64_t>(at - tiles.begin())});
    }
}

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

double DeepSeekV41ExpertStaging::expectedTileReads(std::int64_t selected, std::int64_t experts,
                                                   std::int64_t expertsPerTile) {
    const std::int64_t k = selected;
    const std::int64_t e = experts;
    const std::int64_t t = expertsPerTile;
    if (e < 1 || t < 1 || e % t != 0 || k < 1 || k > e - t) {
        throw v41::expertsError("staging: " + std::to_string(k) + " of " + std::to_string(e) + " experts in tiles of " +
                                std::to_string(t) + " is not a geometry an expectation is defined for");
    }
    double untouched = 1.0;
    for (std::int64_t i = 0; i < t; ++i) {
        untouched *= static_cast<double>(e - k - i) / static_cast<double>(e - i);
    }
    return (1.0 - untouched) * static_cast<double>(e / t);
}

double DeepSeekV41ExpertStaging::expectedTileHits(std::int64_t selected, std::int64_t experts,
                                                  std::int64_t expertsPerTile) {
    return static_cast<double>(selected) - expectedTileReads(selected, experts, expertsPerTile);
}

}  // namespace corvane
