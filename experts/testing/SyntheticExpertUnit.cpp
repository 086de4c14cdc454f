/*
 * Builds a directory of tile containers and the JSON manifest that describes them. For each layer
 * and projection it shuffles the expert ids, tops them up with random repeats until the tiles are
 * full, writes the container file and adds its record. The manifest is written last, after the
 * files it names. One random generator runs through all the containers in order, so adding a layer
 * or projection changes the placement in those after it.
 */
#include "experts/testing/SyntheticExpertUnit.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

#include "platform/files/AtomicWrite.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"

namespace corvane::testing {

std::string syntheticContainerFile(std::int64_t layer, ExpertProjection projection) {
    return "layer" + std::to_string(layer) + "-" + std::string(text(projection)) + ".tile";
}

// The write is atomic and replaces an earlier manifest, so a caller can edit the returned object
// and write it again.
void writeExpertManifest(const std::string& directory, const nlohmann::json& manifest) {
    writeFileAtomically(directory + "/manifest.json", std::string_view(manifest.dump(2)));
}

nlohmann::json writeSyntheticExpertUnit(const std::string& directory, const SyntheticExpertUnitOptions& options) {
    // An expertsPerTile of at least 1 also keeps the division below from dividing by zero.
    if (options.experts < 1 || options.expertsPerTile < 1 || options.rowsPerExpert < 1 || options.repeatedSlots < 0) {
        throw std::invalid_argument("a synthetic expert unit needs positive sizes");
    }
    const std::int64_t slots = options.experts + options.repeatedSlots;
    // The defaults give 8 + 2 = 10 slots and so 5 tiles of 2. With 4 experts per tile the same 10
    // slots need 3 tiles, which hold 12, so 4 slots repeat an id instead of 2.
    const std::int64_t tileCount = ceilingDivide(slots, options.expertsPerTile);
    const auto rows = checkedMultiply(options.expertsPerTile, options.rowsPerExpert);
    if (!rows) throw std::invalid_argument("synthetic expert tile rows overflow");

    std::mt19937_64 random(options.seed);
    nlohmann::json containers = nlohmann::json::array();
    std::uint64_t containerSeed = options.seed;
    for (const std::int64_t layer : options.layers) {
        for (const ExpertProjection projection : options.projections) {
            std::vector<std::int64_t> ids(static_cast<std::size_t>(options.experts));
            std::iota(ids.begin(), ids.end(), 0);
            // The standard leaves the results of shuffle and uniform_int_distribution to the
            // library, so a seed repeats a placement with the same standard library but not
            // necessarily with another.
            std::shuffle(ids.begin(), ids.end(), random);
            std::uniform_int_distribution<std::int64_t> anyExpert(0, options.experts - 1);
            while (static_cast<std::int64_t>(ids.size()) < tileCount * options.expertsPerTile) {
                ids.push_back(anyExpert(random));
            }
            nlohmann::json tiles = nlohmann::json::array();
            for (std::int64_t tile = 0; tile < tileCount; ++tile) {
                // ids now holds exactly tileCount x expertsPerTile entries, so the last tile's
                // range ends at ids.end().
                const auto first = ids.begin() + tile * options.expertsPerTile;
                tiles.push_back(
                    {{"tile", tile}, {"experts", std::vector<std::int64_t>(first, first + options.expertsPerTile)}});
            }
            const std::string file = syntheticContainerFile(layer, projection);
            // A tile stacks its experts' rows: 2 experts of 64 rows make 128, and 128 x 4096 is
            // 524288. The seed is raised before use, so the first container gets seed + 1 and no
            // two share one.
            QuantizedTileContainer::writeSynthetic(directory + "/" + file,
                                                   TileGeometry(*rows, options.inFeatures, 32, 4, TileQuantMode::mxfp4),
                                                   tileCount, ++containerSeed, 4, false);
            containers.push_back({{"layer", layer},
                                  {"projection", std::string(text(projection))},
                                  {"file", file},
                                  {"experts_per_tile", options.expertsPerTile},
                                  {"out_features_per_expert", options.rowsPerExpert},
                                  {"in_features", options.inFeatures},
                                  {"tiles", tiles}});
        }
    }
    nlohmann::json manifest = {{"containers", containers}};
    writeExpertManifest(directory, manifest);
    return manifest;
}

}  // namespace corvane::testing
