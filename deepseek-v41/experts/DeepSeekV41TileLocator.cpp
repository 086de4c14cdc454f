/*
 * Turns a request for one block's experts into file reads, and the landed bytes back into tile
 * addresses. A selection is flattened and checked, planned into ranges, and returned as reads that
 * each carry the places of the tiles whose codes they hold. Every distinct range gets a key, by
 * which landed() later finds the container tile to check, so a read must have been named by
 * reads() before it can land here. Projections held in memory yield no reads and are answered by
 * residentTiles() with pointers into their stacks. After construction only the key tables change,
 * and one mutex guards them.
 */
#include "deepseek-v41/experts/DeepSeekV41TileLocator.hpp"

#include <set>
#include <string>
#include <utility>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

namespace {

using Projection = DeepSeekV41ExpertProjection;

// The numbers do not follow the gate, up, down order: w3 is up and w2 is down.
Projection v41Projection(ExpertProjection projection) {
    switch (projection) {
        case ExpertProjection::w1:
            return Projection::gate;
        case ExpertProjection::w3:
            return Projection::up;
        case ExpertProjection::w2:
            return Projection::down;
    }
    // Reached only by a value that none of the cases names.
    return Projection::down;
}

// The enumerator's own value is the index into the three key tables, so the values must stay
// within 0 to 2.
std::size_t slotOf(ExpertProjection projection) { return static_cast<std::size_t>(projection); }

// Token after token, with order and repeats kept: {{3, 0}, {7}} becomes 3, 0, 7. An index into
// this list is the position by which a tile is reported.
std::vector<std::int64_t> flattened(const ExpertSelection& selection) {
    std::vector<std::int64_t> experts;
    for (const auto& token : selection) experts.insert(experts.end(), token.begin(), token.end());
    return experts;
}

// The matrix's arrays evaluated (a resident stack's expert is a view made lazily) and laid out as
// the kernels read a tile: row after row, no gaps.
void requireTileLayout(const MXFP4Weights& weights, const ExpertTileFormat& format, std::int64_t expert) {
    const tensor::array& packed = weights.packed();
    const tensor::array& scales = weights.scales();
    // The layout flags and the data pointers mean something only once the arrays are evaluated, so
    // this comes before the checks below.
    if (!packed.is_available() || !scales.is_available()) tensor::eval({packed, scales});
    const std::int64_t rows = format.rowsPerTile;
    const std::int64_t columns = format.inFeatures;
    // A 32-bit word holds eight 4-bit codes and one scale covers 32 columns: a row of 64 columns
    // has 8 words and 2 scales.
    const bool shaped = packed.ndim() == 2 && packed.shape(0) == rows && packed.shape(1) * 8 == columns &&
                        scales.ndim() == 2 && scales.shape(0) == rows && scales.shape(1) * 32 == columns;
    // Tiles are lent as bare pointers without strides, so a gap between rows would be read as
    // codes or scales.
    if (!shaped || !packed.flags().row_contiguous || !scales.flags().row_contiguous) {
        throw v41::expertsError("expert tiles: expert " + std::to_string(expert) + "'s matrix is not a dense [" +
                                std::to_string(rows) + ", " + std::to_string(columns) + "] MXFP4 tile");
    }
}

}  // namespace

DeepSeekV41TileLocator::DeepSeekV41TileLocator(std::shared_ptr<DeepSeekV41BlockArtifact> block, std::int64_t layer,
                                               Options options)
    : block_(std::move(block)), layer_(layer), options_(std::move(options)) {
    for (const auto& [projection, record] : block_->experts()) containerBytes_[projection] = record.bytes;
}

void DeepSeekV41TileLocator::requireLayer(std::int64_t layer) const {
    if (layer != layer_) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) + "'s tiles were asked for block " +
                                std::to_string(layer));
    }
}

// Keeps the order of the flattened selection. A repeat is refused across tokens too, so {{3}, {3}}
// throws just as {{3, 3}} does.
std::vector<std::int64_t> DeepSeekV41TileLocator::placedExperts(const ExpertSelection& selection) const {
    std::vector<std::int64_t> experts = flattened(selection);
    std::set<std::int64_t> seen;
    for (const std::int64_t expert : experts) {
        if (!seen.insert(expert).second) {
            throw v41::expertsError("expert source: expert " + std::to_string(expert) +
                                    " was asked twice in one fetch");
        }
        // Placed even when resident, so that an expert the block cannot place fails here.
        for (const Projection projection : allDeepSeekV41ExpertProjections) (void)block_->placement(expert, projection);
    }
    return experts;
}

DeepSeekV41ExpertReadPlan DeepSeekV41TileLocator::plan(const std::vector<std::int64_t>& experts) const {
    std::vector<std::vector<DeepSeekV41ExpertPlacement>> placements;
    // The braces make the list a selection of a single token. Each expert then gets one inner
    // list, which holds its streamed projections only.
    for (const std::int64_t expert : placedExperts({experts})) {
        std::vector<DeepSeekV41ExpertPlacement>& streamed = placements.emplace_back();
        for (const Projection projection : allDeepSeekV41ExpertProjections) {
            if (!options_.resident.contains(projection)) streamed.push_back(block_->placement(expert, projection));
        }
    }
    return DeepSeekV41ExpertReadPlan::of(placements, containerBytes_, options_.verifiesTileDigests);
}

// Expert 0's placement stands for every expert of the block; residentTiles() holds each resident
// matrix to this shape.
ExpertTileFormat DeepSeekV41TileLocator::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    requireLayer(layer);
    const DeepSeekV41ExpertPlacement first = block_->placement(0, v41Projection(projection));
    ExpertTileFormat format;  // MXFP4 codes in groups of 32, one tile per expert and projection
    format.rowsPerTile = first.rows;
    format.inFeatures = first.columns;
    return format;
}

std::vector<ExpertTileLocator::TileRead> DeepSeekV41TileLocator::reads(std::int64_t layer, ExpertProjection projection,
                                                                       const ExpertSelection& selection,
                                                                       ReadPipeline& /*pipeline*/) {
    requireLayer(layer);
    // Cancellation and the placement checks come before the resident shortcut, so a bad request
    // fails alike whether or not the projection is resident.
    if (options_.cancellationCheck) options_.cancellationCheck();
    const std::vector<std::int64_t> experts = placedExperts(selection);
    const Projection which = v41Projection(projection);
    if (options_.resident.contains(which)) return {};
    std::vector<std::vector<DeepSeekV41ExpertPlacement>> placements;
    placements.reserve(experts.size());
    // One single-entry list per expert, so the outer index is the expert's position in the
    // flattened selection.
    for (const std::int64_t expert : experts) placements.push_back({block_->placement(expert, which)});
    const DeepSeekV41ExpertReadPlan plan =
        DeepSeekV41ExpertReadPlan::of(placements, containerBytes_, options_.verifiesTileDigests);

    std::vector<TileRead> reads;
    reads.reserve(plan.reads.size());
    {
        // The lock covers the key tables alone; the files are looked up after it is released.
        const std::lock_guard lock(lock_);
        ReadKeys& keys = readKeys_[slotOf(projection)];
        for (const DeepSeekV41ExpertReadPlan::Read& read : plan.reads) {
            // A new range takes the current size of verifiedTiles as its key, so keys run 0, 1, 2
            // and index that vector. Asking for the first range again finds key 0 and adds
            // nothing.
            const auto [found, added] = keys.keys.try_emplace({read.range.offset, read.range.length},
                                                              static_cast<std::int64_t>(keys.verifiedTiles.size()));
            // Must happen exactly when a key was added, or later keys would point at another
            // read's tile.
            if (added) keys.verifiedTiles.push_back(read.verifiedTile);
            reads.push_back({found->second, {}, read.range.offset, read.range.length, {}});
        }
    }
    for (std::size_t r = 0; r < plan.reads.size(); ++r) reads[r].file = block_->reads()->file(plan.reads[r].range);
    // The reads were pushed in plan order, so a matrix's read index is valid in this list too.
    // Each tile hangs on the read that holds its codes.
    for (const DeepSeekV41ExpertReadPlan::Matrix& matrix : plan.matrices) {
        TilePlace place{matrix.expertIndex, 0, static_cast<std::size_t>(matrix.packed.offset),
                        static_cast<std::size_t>(matrix.scales.offset)};
        // Set only when the scales land in another read than the codes; both offsets are relative
        // to their own read.
        if (matrix.scales.read != matrix.packed.read) place.scalesRead = matrix.scales.read;
        reads[matrix.packed.read].tiles.push_back(place);
    }
    return reads;
}

ExpertTileLocator::ResidentTiles DeepSeekV41TileLocator::residentTiles(std::int64_t layer, ExpertProjection projection,
                                                                       const ExpertSelection& selection) {
    requireLayer(layer);
    const auto stack = options_.resident.find(v41Projection(projection));
    if (stack == options_.resident.end()) return {};
    const ExpertTileFormat format = tileFormat(layer, projection);
    const std::vector<std::int64_t> experts = flattened(selection);
    // Keeps the matrices alive behind the raw pointers collected below; it leaves as the result's
    // holder, and the pointers are good only as long as that holder is.
    auto matrices = std::make_shared<std::vector<MXFP4Weights>>();
    matrices->reserve(experts.size());
    ResidentTiles resident;
    for (std::size_t position = 0; position < experts.size(); ++position) {
        const MXFP4Weights& weights = matrices->emplace_back(stack->second.expert(experts[position]));
        requireTileLayout(weights, format, experts[position]);
        resident.tiles.push_back(
            {position, 0, weights.packed().data<std::uint32_t>(), weights.scales().data<std::uint8_t>()});
    }
    resident.holder = std::move(matrices);
    return resident;
}

void DeepSeekV41TileLocator::landed(std::int64_t /*layer*/, ExpertProjection projection, const TileRead& read,
                                    const ReadTicket& ticket) {
    std::optional<std::int64_t> tile;
    {
        const std::lock_guard lock(lock_);
        // Copied out under the lock so that the digest is computed without it, and hashing one
        // tile holds up no other call. A key that was never given out makes at() throw.
        tile = readKeys_[slotOf(projection)].verifiedTiles.at(static_cast<std::size_t>(read.key));
    }
    // No tile was recorded because the plan named none to verify for this range.
    if (!tile) return;
    const std::span<std::byte> bytes = ticket.bytes();
    TileDigestPolicy::verifyTile(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        block_->experts().at(v41Projection(projection)).layout, *tile);
}

}  // namespace corvane
