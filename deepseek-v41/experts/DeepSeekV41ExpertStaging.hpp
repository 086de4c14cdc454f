// How a list of routed experts maps onto the tiles of a container: the staging plan (the distinct
// tiles, ascending, and each expert's tile, half and place among them), expert-major runs that keep
// the experts of one tile together, the tile collisions of a routed set, and the expected tile reads
// and hits of k uniformly chosen experts. Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace corvane {

struct DeepSeekV41ExpertStaging {
    struct Slot {
        std::int64_t expert = 0;
        std::int64_t tile = 0;
        std::int64_t half = 0;
        std::int64_t tileSlot = 0;
        friend bool operator==(const Slot&, const Slot&) = default;
    };

    // An expert's (tile, half); may throw, and its error passes through unchanged.
    using SlotOf = std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t expert)>;
    // An expert's run key (k1, k2): experts of one k1 stay in one run where the width allows.
    using KeyOf = std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t expert)>;
    using Runs = std::vector<std::vector<std::int64_t>>;

    std::vector<std::int64_t> tiles;
    std::vector<Slot> slots;

    DeepSeekV41ExpertStaging() = default;
    // The plan of `experts` (duplicates kept, one slot each, in the given order).
    DeepSeekV41ExpertStaging(const std::vector<std::int64_t>& experts, const SlotOf& slotOf);

    // The distinct experts cut into runs of at most `width`, sorted by (k1, k2, expert); a group of
    // one k1 is never split across runs unless it is longer than `width` itself. Refuses a width
    // below 1 before anything else.
    static Runs expertMajorRuns(const std::vector<std::int64_t>& experts, std::int64_t width, const KeyOf& keyOf);
    // The key that makes runs of the sorted distinct experts: (expert, 0).
    static std::pair<std::int64_t, std::int64_t> identityKey(std::int64_t expert) { return {expert, 0}; }

    // The number of tiles holding two or more of `experts` (duplicates included).
    static std::int64_t tileCollisions(const std::vector<std::int64_t>& experts,
                                       const std::function<std::int64_t(std::int64_t expert)>& tileOf);

    // The expected distinct tiles that `selected` experts chosen uniformly without replacement
    // from `experts` in tiles of `expertsPerTile` touch, and `selected` minus that.
    static double expectedTileReads(std::int64_t selected, std::int64_t experts, std::int64_t expertsPerTile);
    static double expectedTileHits(std::int64_t selected, std::int64_t experts, std::int64_t expertsPerTile);

    friend bool operator==(const DeepSeekV41ExpertStaging&, const DeepSeekV41ExpertStaging&) = default;
};

}  // namespace corvane
