/*
 * Takes a block's routed expert matrices from a source as they arrive and hands them to the
 * caller's products, one projection at a time. A fetch opens `matrixArrivals_`; each arrival is
 * checked and parked in `held_` by position and projection, whichever projection is being waited
 * for. `forEachLandedGroup` passes on what is parked, marks it in `handed_`, and waits for more
 * until its projection is complete. One set of experts is in progress at a time: it ends when all
 * three projections were handed out or an error drops it. An unknown inner width must be learned
 * before `tileFormat` is called.
 */
#include "deepseek-v41/experts/DeepSeekV41ExpertTiles.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

namespace {

// The result indexes the three-entry arrays of `held_` and `handed_`, so the enum's values must
// stay within 0 to 2.
std::size_t slotOf(ExpertProjection projection) { return static_cast<std::size_t>(projection); }

// The matrix's arrays evaluated (a resident stack's expert is a view made lazily) and laid out as
// the kernels read a tile: row after row, no gaps.
void requireTileLayout(const MXFP4Weights& weights, std::int64_t rows, std::int64_t columns, std::int64_t expert) {
    const tensor::array& packed = weights.packed();
    const tensor::array& scales = weights.scales();
    // The contiguity flags below and the data pointers taken later need evaluated arrays.
    if (!packed.is_available() || !scales.is_available()) tensor::eval({packed, scales});
    // A packed word holds 8 codes and a scale covers 32 columns: for 64 columns, each row has 8
    // packed words and 2 scales.
    const bool shaped = packed.ndim() == 2 && packed.shape(0) == rows && packed.shape(1) * 8 == columns &&
                        scales.ndim() == 2 && scales.shape(0) == rows && scales.shape(1) * 32 == columns;
    if (!shaped || !packed.flags().row_contiguous || !scales.flags().row_contiguous) {
        throw v41::expertsError("expert tiles: expert " + std::to_string(expert) + "'s matrix is not a dense [" +
                                std::to_string(rows) + ", " + std::to_string(columns) + "] MXFP4 tile");
    }
}

}  // namespace

// The source is kept by reference and must outlive this object.
DeepSeekV41ExpertTiles::DeepSeekV41ExpertTiles(DeepSeekV41RoutedExpertSource& source, std::int64_t layer,
                                               std::int64_t hidden, std::int64_t intermediate)
    : source_(source), layer_(layer), hidden_(hidden), intermediate_(intermediate) {
    // Both widths must divide by 32 because each is a column count for some projection: `hidden`
    // for w1 and w3, `intermediate` for w2. An `intermediate` of 0 passes as not yet known; a
    // `hidden` of 0 does not.
    if (hidden < 32 || intermediate < 0 || (intermediate > 0 && intermediate < 32) || hidden % 32 != 0 ||
        intermediate % 32 != 0) {
        throw v41::expertsError("expert tiles: widths " + std::to_string(hidden) + " and " +
                                std::to_string(intermediate) + " are not positive multiples of 32");
    }
}

void DeepSeekV41ExpertTiles::requireLayer(std::int64_t layer) const {
    if (layer != layer_) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) + "'s tiles were asked for block " +
                                std::to_string(layer));
    }
}

std::int64_t DeepSeekV41ExpertTiles::intermediateWidth() {
    if (intermediate_ > 0) return intermediate_;
    if (!matrixArrivals_) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) +
                                "'s inner width was asked before any expert was fetched");
    }
    // The first matrix to arrive sets the width, whatever its projection, so passing w1 affects
    // only the ignored result. On a throw the whole set is dropped and a later fetch can start
    // afresh.
    try {
        // What arrives meanwhile stays held for the products.
        while (intermediate_ == 0) (void)takeArrivals(ExpertProjection::w1);
    } catch (...) {
        reset();
        throw;
    }
    return intermediate_;
}

ExpertTileFormat DeepSeekV41ExpertTiles::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    requireLayer(layer);
    if (intermediate_ == 0) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) +
                                "'s tile format was asked before its inner width was known");
    }
    ExpertTileFormat format;  // MXFP4 codes in groups of 32, one tile per expert and projection
    // w2 maps back to the hidden width, so its shape is swapped: with hidden 64 and intermediate
    // 128, w2 has 64 rows of 128 inputs, w1 and w3 have 128 rows of 64.
    format.rowsPerTile = projection == ExpertProjection::w2 ? hidden_ : intermediate_;
    format.inFeatures = projection == ExpertProjection::w2 ? intermediate_ : hidden_;
    return format;
}

void DeepSeekV41ExpertTiles::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                           const std::vector<std::int64_t>& experts) {
    (void)projections;
    start(layer, experts, false);
}

void DeepSeekV41ExpertTiles::readAhead(std::int64_t layer, const std::vector<std::int64_t>& experts) {
    start(layer, experts, true);
}

void DeepSeekV41ExpertTiles::start(std::int64_t layer, const std::vector<std::int64_t>& experts, bool ahead) {
    requireLayer(layer);
    // An open `matrixArrivals_` means a set is in progress. The comparison includes order, since
    // arrivals are identified by position in the list: {5, 3} is refused while {3, 5} is in
    // progress. Asking again for a set that was read ahead starts no second fetch.
    if (matrixArrivals_) {
        if (experts == experts_) return;
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) +
                                " was asked for a second set of experts before the first was used");
    }
    if (experts.empty()) return;
    experts_ = experts;
    held_.assign(experts.size(), {});
    handed_.assign(experts.size(), {false, false, false});
    matrixArrivals_ = source_.fetchMatrices(experts_, ahead);
}

// Ends the set in progress and releases matrices still held. `intermediate_` stays, so a width
// learned once serves later sets and their matrices are checked against it.
void DeepSeekV41ExpertTiles::reset() {
    held_.clear();
    handed_.clear();
    matrixArrivals_.reset();
    experts_.clear();
}

// The result may be empty when only other projections landed; those stay in `held_` for their own
// call, and the caller asks again.
std::vector<std::size_t> DeepSeekV41ExpertTiles::takeArrivals(ExpertProjection projection) {
    std::vector<std::size_t> positions;
    const auto take = [&](std::size_t position, ExpertProjection which, MXFP4Weights weights) {
        const std::size_t slot = slotOf(which);
        // Both records are needed to catch a repeat: a matrix already used has left `held_` empty
        // and is known only by its `handed_` flag.
        if (position >= experts_.size() || held_[position][slot] || handed_[position][slot]) {
            throw v41::expertsError("expert tiles: the source handed out a matrix of block " + std::to_string(layer_) +
                                    " that was not asked or came twice");
        }
        const std::int64_t expert = experts_[position];
        if (intermediate_ == 0) {
            // The inner width is the input side of w2 and the output side of w1 and w3.
            const std::int64_t width = which == ExpertProjection::w2 ? weights.inFeatures() : weights.outFeatures();
            if (width < 32 || width % 32 != 0) {
                throw v41::expertsError("expert tiles: expert " + std::to_string(expert) + "'s inner width " +
                                        std::to_string(width) + " is not a positive multiple of 32");
            }
            intermediate_ = width;
        }
        if (which == ExpertProjection::w2) {
            requireTileLayout(weights, hidden_, intermediate_, expert);
        } else {
            requireTileLayout(weights, intermediate_, hidden_, expert);
        }
        held_[position][slot] = std::move(weights);
        if (which == projection) positions.push_back(position);
    };
    std::vector<DeepSeekV41RoutedExpertSource::ArrivedMatrix> arrived = matrixArrivals_->next();
    // Callers come here only while something is still missing, so an ended source is an error;
    // returning nothing would make them loop forever.
    if (arrived.empty()) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) +
                                "'s source ended before every routed matrix arrived");
    }
    for (DeepSeekV41RoutedExpertSource::ArrivedMatrix& matrix : arrived) {
        const ExpertProjection which = matrix.projection == DeepSeekV41ExpertProjection::gate ? ExpertProjection::w1
                                       : matrix.projection == DeepSeekV41ExpertProjection::up ? ExpertProjection::w3
                                                                                              : ExpertProjection::w2;
        take(matrix.position, which, std::move(matrix.weights));
    }
    return positions;
}

void DeepSeekV41ExpertTiles::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                                const std::vector<std::int64_t>& experts,
                                                const std::function<void(std::span<const LandedTile>)>& compute) {
    requireLayer(layer);
    if (experts.empty()) return;
    // Without an earlier prefetch, this call starts the reads of all three projections, so the
    // calls for the other two must name the same experts in the same order.
    if (!matrixArrivals_) prefetchTiles(layer, {projection}, experts);
    if (experts != experts_) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) +
                                " was asked for other experts than it fetched");
    }
    const std::size_t slot = slotOf(projection);
    // Passes on the matrices of this projection that are held at the given positions. The tiles
    // carry raw pointers into arrays owned by `held_`, so `compute` must be done with them when it
    // returns.
    const auto handOut = [&](const std::vector<std::size_t>& positions) {
        group_.clear();
        for (const std::size_t position : positions) {
            const std::optional<MXFP4Weights>& weights = held_[position][slot];
            if (handed_[position][slot] || !weights) continue;
            group_.push_back(
                {position, 0, weights->packed().data<std::uint32_t>(), weights->scales().data<std::uint8_t>()});
        }
        // `compute` is not called with an empty group.
        if (group_.empty()) return;
        compute(group_);
        // Each matrix goes back once its products ran.
        for (const LandedTile& tile : group_) {
            // `tile.expert` is the position in the list, not the routed expert's id, which is why
            // it can index both tables.
            handed_[tile.expert][slot] = true;
            held_[tile.expert][slot].reset();
        }
    };
    try {
        // Matrices that landed during another projection's call or while the width was learned go
        // out first, without waiting. If w3 of position 0 arrived during the w1 call, the w3 call
        // starts with it and then waits for the other positions.
        std::vector<std::size_t> there;
        for (std::size_t position = 0; position < held_.size(); ++position) there.push_back(position);
        handOut(there);
        const auto pending = [&] {
            return std::any_of(handed_.begin(), handed_.end(), [slot](const auto& done) { return !done[slot]; });
        };
        while (pending()) handOut(takeArrivals(projection));
    } catch (...) {
        // A throw from `compute` ends the set as well, including matrices held for other
        // projections; the next call fetches again.
        reset();
        throw;
    }
    // The set stays open until each expert has all three flags: after w1 and w3 it is kept for w2.
    // Until then, repeating a completed projection hands out nothing; after the reset, a call with
    // the same experts fetches anew.
    const bool finished =
        std::all_of(handed_.begin(), handed_.end(), [](const auto& done) { return done[0] && done[1] && done[2]; });
    if (finished) reset();
}

}  // namespace corvane
