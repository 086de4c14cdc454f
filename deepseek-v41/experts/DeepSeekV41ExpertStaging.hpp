// How a list of routed experts maps onto the tiles of a container: expert-major runs that keep the
// experts of one tile together, and the tile collisions of a routed set. Pure functions of their
// arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace corvane {

struct DeepSeekV41ExpertStaging {
    // An expert's run key (k1, k2): experts of one k1 stay in one run where the width allows.
    using KeyOf = std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t expert)>;
    using Runs = std::vector<std::vector<std::int64_t>>;

    // The distinct experts cut into runs of at most `width`, sorted by (k1, k2, expert); a group of
    // one k1 is never split across runs unless it is longer than `width` itself (expertMajorRuns
    // below the families). Refuses a width below 1 before anything else.
    static Runs expertMajorRuns(const std::vector<std::int64_t>& experts, std::int64_t width, const KeyOf& keyOf);
    // The key that makes runs of the sorted distinct experts: (expert, 0).
    static std::pair<std::int64_t, std::int64_t> identityKey(std::int64_t expert) { return {expert, 0}; }

    // The number of tiles holding two or more of `experts` (duplicates included).
    static std::int64_t tileCollisions(const std::vector<std::int64_t>& experts,
                                       const std::function<std::int64_t(std::int64_t expert)>& tileOf);
};

}  // namespace corvane
