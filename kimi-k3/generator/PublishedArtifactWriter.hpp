// Writes a model as a published K3 artifact: "config.json" at the root; one "layerNN/" directory
// per layer with its published manifest, its deterministic blob of dense-tensor units and, for a
// routed layer, one MXFP4 tile container per expert projection (one expert per tile, slots in
// decimal-text order); and "global/" with the embedding, the output head and the final vectors.
// The coded twin holds every payload as a coded-region file beside a coded layer manifest.
// Returns what was written, so that tests can compare what the admission and the loader make of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kimi-k3/generator/PublishedArtifactContent.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::PublishedArtifactWriter {

enum class Kind { plain, coded };

// The role of the units of the attention half and of the feed-forward half.
inline constexpr const char* attentionRole = "attention";
inline constexpr const char* feedForwardRole = "feed_forward";

struct ContainerTruth {
    std::string file;  // name within the layer directory
    QuantizedTileContainer::Layout layout;
    std::int64_t tilesPerExpert = 0;
    std::int64_t outFeaturesPerExpert = 0;
    std::int64_t inFeatures = 0;
    std::uint64_t fileBytes = 0;  // (decoded) size
};

struct LayerTruth {
    std::int64_t layer = 0;
    std::string directory;          // absolute
    std::string manifestFile;       // "manifest.json", or "layerNN-manifest.json" when coded
    std::string deterministicFile;  // name within the directory
    std::int64_t streamBytes = 0;   // (decoded) size of the deterministic blob
    std::vector<FlagshipLayerStreams::DeterministicUnit> units;
    std::map<std::string, std::int64_t> bytesByRole;
    std::int64_t experts = 0;
    std::vector<std::int64_t> slotToExpert;  // empty for a dense layer
    std::map<ExpertProjection, ContainerTruth> containers;
};

struct ArtifactTruth {
    std::string root;  // absolute
    bool coded = false;
    std::vector<LayerTruth> layers;
    std::string globalDirectory;                     // absolute
    std::map<std::string, std::uint64_t> fileBytes;  // every file written, by path relative to the root
    std::uint64_t totalBytes() const;
};

// The rows of one tile of a projection with `out` rows per expert and `in` columns: the fewest
// that divide `out` and make a canonical MXFP4 tile whose scale region fills whole 16 KiB pages
// (rows x in a multiple of 524,288), while the container's digests fit its header. Throws
// TinyK3Error configuration when no such row count exists.
std::int64_t expertBandRows(std::int64_t out, std::int64_t in, std::int64_t experts);

// Writes the artifact into `root` (created when missing; existing files of the same names are
// replaced). Throws TinyK3Error configuration for a model that cannot be published this way,
// and the platform's errors for file failures.
ArtifactTruth write(const PublishedArtifactContent::Model& model, const std::string& root, Kind kind);

}  // namespace corvane::PublishedArtifactWriter
