// The batched array gather of the resident test backend: the selection's tiles, ascending, in
// dispatch groups of at most tilesPerDispatch tiles, each group evaluated before the next group's
// tiles are asked for (or, for tiles that stay in memory anyway, everything evaluated once), the
// groups' rows merged into one float32 result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/gather/TileSchedule.hpp"
#include "experts/testing/RoutedExpertBackend.hpp"

namespace corvane {

// The weights of one tile, a stack of its experts. A source that keeps several tiles as runs of one
// larger stack names that stack and the tile's first expert in it, so that the tiles of a dispatch
// group are multiplied in one product over it instead of one product each; the values are the same.
struct ExpertTile {
    MXFP4Weights weights;
    std::shared_ptr<const MXFP4Weights> stack;
    std::int64_t firstExpert = 0;

    ExpertTile(MXFP4Weights tileWeights)  // NOLINT(google-explicit-constructor): a plain tile
        : weights(std::move(tileWeights)) {}
    ExpertTile(MXFP4Weights tileWeights, std::shared_ptr<const MXFP4Weights> sharedStack, std::int64_t first)
        : weights(std::move(tileWeights)), stack(std::move(sharedStack)), firstExpert(first) {}
};

// The weights of one tile index; may throw, which stops the gather.
using ExpertTileSource = std::function<ExpertTile(std::int64_t tile)>;
// Receives the nanoseconds one group's evaluation took.
using GatherEvaluationCallback = std::function<void(std::uint64_t nanoseconds)>;

// When the gather evaluates. eachGroup: every group before the next group's tiles are asked for,
// so a group's tile weights (and whatever storage holds them) go as soon as it is done. once: one
// evaluation of the whole projection, for sources whose tiles stay in memory regardless; runs of
// tiles over one shared stack then join across groups, so a source keeping every tile in one
// stack makes one product, with no evaluation or synchronisation per group. The bits are the
// same either way.
enum class GroupEvaluation { eachGroup, once };

// [tokens, k, rowsPerExpert] in float32, whatever the input's dtype and tilesPerDispatch: within a
// group, each quantized gather (one per tile, or one per shared stack) covers just the positions
// its tiles serve, so only the selected experts are read and no tile is copied into a stack; a
// position's value is the same one-row product whichever group computes it, so every
// tilesPerDispatch gives the same bits.
// The schedule's refusals come first, then tilesPerDispatch < 1 (TinyK3Error, configuration:
// "tilesPerDispatch must be at least 1, got <n>"); tile source failures propagate. With eachGroup,
// each group is evaluated, and its tile weights dropped, before the next group's tiles are asked
// for; onEvaluation gets each group's evaluation time. With once, every tile is asked for,
// ascending, before the single evaluation, whose time onEvaluation gets.
tensor::array gatherExperts(const tensor::array& input, const RoutedExpertContainers::Entry& entry,
                            const ExpertSelection& selection, std::int64_t tilesPerDispatch,
                            const GatherEvaluationCallback& onEvaluation, const ExpertTileSource& tile,
                            GroupEvaluation evaluation = GroupEvaluation::eachGroup);

// One projection's gather built up from groups of tiles that arrive in any order (as their reads
// land): each group's quantized gathers cover just the positions its tiles serve, and `finish`
// puts the rows back in position order. A position's value is the same one-row product whichever
// group computes it, so the bits depend neither on the grouping nor on the order of the groups,
// and equal gatherExperts' for the same selection. Used from one thread.
class ExpertGatherGroups {
public:
    // Schedules the selection's tiles (scheduleTiles' refusals pass through).
    ExpertGatherGroups(const tensor::array& input, const RoutedExpertContainers::Entry& entry,
                       const ExpertSelection& selection);

    const TileSchedule& schedule() const { return schedule_; }
    // The products of the tiles at `slots` (indexes into schedule().tiles, each once over the
    // gather), `tiles` holding their weights in the same order; evaluated at once when `evaluate`
    // (the time to onEvaluation), so that the tiles' weights can go when this returns.
    void add(const std::vector<std::size_t>& slots, const std::vector<ExpertTile>& tiles, bool evaluate,
             const GatherEvaluationCallback& onEvaluation);
    // [tokens, k, rowsPerExpert] float32 once every scheduled tile was added (TinyK3Error
    // configuration otherwise), evaluated; onEvaluation gets the time when `timed`.
    tensor::array finish(const GatherEvaluationCallback& onEvaluation, bool timed);

private:
    const RoutedExpertContainers::Entry& entry_;
    SelectionShape shape_;
    TileSchedule schedule_;
    tensor::array x_;
    std::vector<std::int32_t> order_;
    std::vector<tensor::array> groupResults_;
    std::size_t added_ = 0;
};

// The tiles' experts in order as one stack. One tile is returned unchanged; none is refused
// (TinyK3Error, configuration: "a batched gather needs at least one tile").
MXFP4Weights stackTiles(const std::vector<MXFP4Weights>& tiles);

}  // namespace corvane
