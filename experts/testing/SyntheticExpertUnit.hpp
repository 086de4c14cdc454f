// Writes a unit directory of synthetic MXFP4 routed-expert containers with its "manifest.json":
// one container per layer and projection, the experts shuffled over the tiles (seeded), and the
// slots left over listing ids a second time, so some ids appear in two tiles. For tests, the
// generator program and the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-weights/ExpertProjection.hpp"

namespace corvane::testing {

struct SyntheticExpertUnitOptions {
    std::vector<std::int64_t> layers{0};
    std::vector<ExpertProjection> projections{ExpertProjection::w1, ExpertProjection::w2, ExpertProjection::w3};
    std::int64_t experts = 8;
    std::int64_t expertsPerTile = 2;
    std::int64_t rowsPerExpert = 64;
    // rows x inFeatures must be a multiple of 524288 (packed and scale regions fill whole 16 KiB pages).
    std::int64_t inFeatures = 4096;
    // Slots beyond the experts, each listing an already placed id once more.
    std::int64_t repeatedSlots = 2;
    std::uint64_t seed = 1;
};

// The manifest object it wrote ("containers" in layer, projection order), for checks and edits.
nlohmann::json writeSyntheticExpertUnit(const std::string& directory, const SyntheticExpertUnitOptions& options);

// The container file name of a layer's projection: "layer<L>-<projection>.tile".
std::string syntheticContainerFile(std::int64_t layer, ExpertProjection projection);

// Writes "<directory>/manifest.json".
void writeExpertManifest(const std::string& directory, const nlohmann::json& manifest);

}  // namespace corvane::testing
