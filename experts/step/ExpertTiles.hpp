// Where a routed expert's weights are when the step multiplies by them: the seam between the reads
// that bring expert tiles into memory and the grouped products that use them in place. A tile is
// one matrix of a projection (rowsPerTile of an expert's output rows by inFeatures), its codes,
// its scales (and, for affine codes, its biases) where the read left them; an expert's projection
// is tilesPerExpert tiles, band after band of its output rows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "model-weights/ExpertProjection.hpp"
#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/QuantizationMode.hpp"

namespace corvane {

// The storage format of one projection's tiles in a layer. Microscaling tiles have uint8 E8M0
// scales; affine tiles have scales and biases of `scaleType` (bfloat16, float16 or float32).
struct ExpertTileFormat {
    tensor::QuantizationMode mode = tensor::QuantizationMode::mxfp4;
    int bits = 4;
    int groupSize = 32;
    std::int64_t rowsPerTile = 0;
    std::int64_t tilesPerExpert = 1;
    std::int64_t inFeatures = 0;
    tensor::KernelScalar scaleType = tensor::KernelScalar::uint8;

    std::int64_t outFeaturesPerExpert() const { return rowsPerTile * tilesPerExpert; }
    friend bool operator==(const ExpertTileFormat&, const ExpertTileFormat&) = default;
};

// One landed tile: band `band` of the expert at position `expert` of the request, its packed codes
// (rowsPerTile rows of packed words), its scales (rowsPerTile rows of groups, of the format's
// scaleType) and, for affine tiles, its biases (laid out as the scales).
struct LandedTile {
    std::size_t expert = 0;
    std::int64_t band = 0;
    const std::uint32_t* codes = nullptr;
    const std::uint8_t* scales = nullptr;
    const std::uint8_t* biases = nullptr;
};

// What a tiled routed-expert backend offers the step. Used from one thread at a time.
class RoutedExpertTiles {
public:
    virtual ~RoutedExpertTiles() = default;

    // The format of a projection's tiles in a layer. Throws the backend's refusals (a layer or
    // projection it does not hold).
    virtual ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const = 0;

    // Starts the reads of every tile of `experts` (distinct ids, most urgent first) for each
    // listed projection, as early as the caller knows them. Never changes a later result.
    virtual void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                               const std::vector<std::int64_t>& experts) = 0;

    // Hands every tile of `experts` (distinct ids) for `projection` to `compute`, in groups of
    // tiles that have landed: each call gets at least one tile, no tile comes twice, and together
    // the calls cover them all. A group's bytes stay where they are until `compute` returns; the
    // backend gives them back after that. An error of a read, or one `compute` throws, ends the
    // call (every tile still held is given back first).
    virtual void forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                    const std::vector<std::int64_t>& experts,
                                    const std::function<void(std::span<const LandedTile>)>& compute) = 0;
};

}  // namespace corvane
