/*
 * Tallies the choices into pairs per distinct expert and sorts those experts by key, then works in
 * two greedy passes: the first cuts the sorted list into groups sharing one k1, the second appends
 * whole groups to the last run until one doesn't fit. A closed run isn't reopened, so a later
 * small group can't fill an earlier gap. Empty choices give no runs.
 */
#include "experts/step/ExpertMajorRuns.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

namespace corvane {

ExpertRuns expertMajorRuns(const std::vector<std::int64_t>& choices, const ExpertMajorRunRules& rules) {
    if (rules.width < 1) {
        throw std::invalid_argument("an expert-major run needs a width of at least one, got " +
                                    std::to_string(rules.width));
    }
    std::map<std::int64_t, std::size_t> pairsOf;
    for (const std::int64_t expert : choices) ++pairsOf[expert];
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> keyed;
    keyed.reserve(pairsOf.size());
    for (const auto& [expert, pairs] : pairsOf) {
        const auto key = rules.keyOf ? rules.keyOf(expert) : std::pair<std::int64_t, std::int64_t>{expert, 0};
        keyed.emplace_back(key.first, key.second, expert);
    }
    // The expert id is the last tuple element, so experts with equal keys still come out in
    // ascending order.
    std::sort(keyed.begin(), keyed.end());

    // Groups of one k1, each at most `width` long.
    ExpertRuns groups;
    std::int64_t groupKey = 0;
    for (const auto& [k1, k2, expert] : keyed) {
        // Six experts of one k1 at width 4 make groups of 4 and 2.
        if (groups.empty() || k1 != groupKey || static_cast<std::int64_t>(groups.back().size()) >= rules.width) {
            groups.emplace_back();
            groupKey = k1;
        }
        groups.back().push_back(expert);
    }
    // Whole groups packed into runs.
    ExpertRuns runs;
    std::size_t runPairs = 0;
    for (auto& group : groups) {
        std::size_t pairs = 0;
        for (const std::int64_t expert : group) pairs += pairsOf.at(expert);
        // At width 4, groups of 3, 2 and 1 make runs of 3 and 3: 3 + 2 passes the width, 2 + 1
        // doesn't.
        const bool full =
            !runs.empty() && (static_cast<std::int64_t>(runs.back().size() + group.size()) > rules.width ||
                              (rules.maxPairs && runPairs + pairs > *rules.maxPairs));
        if (runs.empty() || full) {
            runs.push_back(std::move(group));
            runPairs = pairs;
        } else {
            runs.back().insert(runs.back().end(), group.begin(), group.end());
            runPairs += pairs;
        }
    }
    return runs;
}

}  // namespace corvane
