// A float64 host reference of a routed-expert projection, computed from a tile's raw MXFP4 bytes
// with the E2M1 table and the E8M0 scale 2^(e - 127), without the array library: what every
// backend's result is compared with.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/testing/RoutedExpertBackend.hpp"

namespace corvane::testing {

// One tile's bytes: the packed codes (expert after expert, each rowsPerExpert rows of
// inFeatures / 2 bytes, even columns in the low nibble) and the scales (rows of inFeatures / 32).
struct HostTile {
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> scales;
};

// Tile `tile` of the entry's container file, read with positional reads.
HostTile readHostTile(const RoutedExpertContainers::Entry& entry, std::int64_t tile);

// The value of an E2M1 code (bit 3 the sign): 0, 0.5, 1, 1.5, 2, 3, 4, 6.
double e2m1Value(std::uint8_t code);

struct ReferenceProjection {
    // [tokens, k, rowsPerExpert], row-major.
    std::vector<double> values;
    // For each value, the sum of |x_c w_c| over its terms: the scale of its rounding error.
    std::vector<double> magnitudes;
};

// input: tokens x inFeatures values, row-major. Each selected id is served by the first tile
// listing it (at its first place there), as the backends serve it.
ReferenceProjection referenceProjection(const std::vector<double>& input, const RoutedExpertContainers::Entry& entry,
                                        const ExpertSelection& selection,
                                        const std::function<HostTile(std::int64_t tile)>& tileBytes);

}  // namespace corvane::testing
