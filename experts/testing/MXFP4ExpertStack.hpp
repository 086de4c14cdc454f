// Test stand-ins' expert weights as tiles: float matrices a test seeds, held in memory as canonical
// MXFP4 tiles (one tile per expert) that the routed step computes with in place, and the rounding
// that makes seeded values exact MXFP4 so that a float64 reference over the same values checks the
// tiles' results.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "experts/step/ExpertTiles.hpp"

namespace corvane::testing {

// Each value rounded to the nearest E2M1 multiple of its group's scale: groups of 32 along each
// row, the scale the least power of two that holds the group's largest magnitude within 6.
// columns must be a multiple of 32 (std::invalid_argument otherwise, and for a value count that is
// not rows x columns or a value that is not finite).
std::vector<float> snappedToMXFP4(std::span<const float> values, std::int64_t rows, std::int64_t columns);

class MXFP4ExpertStack {
public:
    MXFP4ExpertStack() = default;
    // Expert e's projection is experts[e], `rows` x `columns` values row-major. Throws
    // std::invalid_argument for no experts, columns not a multiple of 32, a matrix of another size,
    // and a value MXFP4 does not hold exactly (snappedToMXFP4 gives ones it does).
    MXFP4ExpertStack(std::int64_t rows, std::int64_t columns, const std::vector<std::vector<float>>& experts);

    ExpertTileFormat format() const;
    std::int64_t expertCount() const { return static_cast<std::int64_t>(scales_.size()); }
    // Every tile of `experts` in one landed group (position i of the request is experts[i]).
    // Throws std::out_of_range for an id the stack does not hold, before `compute` runs.
    void forEachLandedGroup(const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) const;

private:
    std::int64_t rows_ = 0;
    std::int64_t columns_ = 0;
    std::vector<std::vector<std::uint32_t>> codes_;
    std::vector<std::vector<std::uint8_t>> scales_;
};

}  // namespace corvane::testing
