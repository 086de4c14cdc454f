// One V4.1 block's routed experts as the one-token step's tiles: the reads of the routed experts go
// to the block's expert source at once (prefetchTiles), and each MXFP4 matrix is handed to the
// grouped products where it landed (one tile per expert and projection: V4.1 stores an expert's
// projection as one matrix). The source hands matrices out as their own reads land (w1 and w3
// read before w2), and a projection's products follow its landing.
// A matrix is held until its tile was used, then given back. Use from the decode thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "experts/step/ExpertTiles.hpp"

namespace corvane {

class DeepSeekV41ExpertTiles final : public RoutedExpertTiles {
public:
    // `layer`: the block the source serves; `hidden` and `intermediate`: the widths of its experts
    // (w1 and w3 are [intermediate, hidden], w2 [hidden, intermediate]). An intermediate width of 0
    // is learned from the first matrix that arrives (see intermediateWidth).
    DeepSeekV41ExpertTiles(DeepSeekV41RoutedExpertSource& source, std::int64_t layer, std::int64_t hidden,
                           std::int64_t intermediate);

    // The experts' inner width: the one given, else the first arrived matrix's, waiting for one
    // (the experts must have been fetched). Throws DeepSeekV41Error (experts) for a width that is
    // not a positive multiple of 32, and what the source throws.
    std::int64_t intermediateWidth();
    // Throws DeepSeekV41Error (experts) for another layer, and before the inner width is known.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    // Fetches every projection of `experts` at once (the source reads an expert's three together);
    // a second call for the same experts does nothing, one for others refuses.
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const std::vector<std::int64_t>& experts) override;
    // As prefetchTiles, the reads as the source's read-ahead (a later set of a prompt's experts,
    // which may wait for room until it is asked for).
    void readAhead(std::int64_t layer, const std::vector<std::int64_t>& experts);
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;

private:
    void requireLayer(std::int64_t layer) const;
    void start(std::int64_t layer, const std::vector<std::int64_t>& experts, bool ahead);
    // Takes what the source hands out next (waiting for one matrix at least) into held_: the
    // positions whose matrix of `projection` came.
    std::vector<std::size_t> takeArrivals(ExpertProjection projection);
    void reset();

    DeepSeekV41RoutedExpertSource& source_;
    std::int64_t layer_;
    std::int64_t hidden_;
    std::int64_t intermediate_;
    std::vector<std::int64_t> experts_;
    std::unique_ptr<DeepSeekV41RoutedExpertSource::MatrixArrivals> matrixArrivals_;
    // Per position and projection (w1, w2, w3): the matrix while it is held, and whether its tile
    // was handed out.
    std::vector<std::array<std::optional<MXFP4Weights>, 3>> held_;
    std::vector<std::array<bool, 3>> handed_;
    std::vector<LandedTile> group_;
};

}  // namespace corvane
