/*
 * Turns a routing selection into a per-tile plan. scheduleTiles has selectionShape confirm a
 * rectangular selection, looks up one placement per position, reduces the placements to sorted
 * distinct tiles, and then fills the index and mask tables. Each position ends up marked in
 * exactly one tile's mask.
 */
#include "experts/gather/TileSchedule.hpp"

#include <algorithm>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

// No rows, or rows without ids, pass with zero positions; the schedule then has no tiles and
// gatherExperts returns zeros.
SelectionShape selectionShape(const ExpertSelection& selection) {
    SelectionShape shape;
    shape.tokens = static_cast<std::int64_t>(selection.size());
    shape.k = selection.empty() ? 0 : static_cast<std::int64_t>(selection.front().size());
    for (std::size_t t = 0; t < selection.size(); ++t) {
        if (static_cast<std::int64_t>(selection[t].size()) != shape.k) {
            throw TinyK3Error::configuration("expert selection row " + std::to_string(t) + " holds " +
                                             std::to_string(selection[t].size()) + " ids, expected " +
                                             std::to_string(shape.k) + " like the first row");
        }
    }
    // The checked product comes first so that positions() multiplies only when the result fits.
    // The 32-bit limit matters because gatherExperts stores positions as int32: 65536 tokens by
    // 32768 ids is 2^31 and is refused.
    if (!checkedMultiply(shape.tokens, shape.k) || shape.positions() > std::numeric_limits<std::int32_t>::max()) {
        throw TinyK3Error::configuration("an expert selection of " + std::to_string(shape.tokens) + " tokens by " +
                                         std::to_string(shape.k) + " experts is too large");
    }
    return shape;
}

TileSchedule scheduleTiles(const RoutedExpertContainers::Entry& entry, const ExpertSelection& selection) {
    const SelectionShape shape = selectionShape(selection);
    const auto positions = static_cast<std::size_t>(shape.positions());

    std::vector<RoutedExpertContainers::Placement> placements;
    placements.reserve(positions);
    for (const auto& row : selection) {
        for (const std::int64_t expert : row) {
            const auto placement = entry.placement(expert);
            if (!placement) {
                throw TinyK3Error::configuration("expert " + std::to_string(expert) + " is in no tile of layer " +
                                                 std::to_string(entry.layer()) + " " +
                                                 std::string(text(entry.projection())));
            }
            // Appended row by row, so the placement at index p belongs to position p = t x k + j.
            placements.push_back(*placement);
        }
    }

    TileSchedule schedule;
    for (const auto& placement : placements) schedule.tiles.push_back(placement.tile);
    // Sorting must come before unique, which drops only adjacent duplicates, and the binary search
    // below relies on it too: tiles 5, 2, 5 become 2, 5.
    std::sort(schedule.tiles.begin(), schedule.tiles.end());
    schedule.tiles.erase(std::unique(schedule.tiles.begin(), schedule.tiles.end()), schedule.tiles.end());

    schedule.localIndices.assign(schedule.tiles.size(), std::vector<std::int32_t>(positions, 0));
    // A local index of 0 is also a real place in a tile, so only the mask tells whether a tile
    // serves a position.
    schedule.masks.assign(schedule.tiles.size(), std::vector<bool>(positions, false));
    for (std::size_t p = 0; p < positions; ++p) {
        // The search hits exactly, since every placement's tile was collected above: tile 5 in {2,
        // 5} gives slot 1.
        const auto slot = static_cast<std::size_t>(
            std::lower_bound(schedule.tiles.begin(), schedule.tiles.end(), placements[p].tile) -
            schedule.tiles.begin());
        // A tile's list is far shorter than 2^31 entries: its experts share one tile's rows.
        schedule.localIndices[slot][p] = static_cast<std::int32_t>(placements[p].localIndex);
        schedule.masks[slot][p] = true;
    }
    return schedule;
}

}  // namespace corvane
