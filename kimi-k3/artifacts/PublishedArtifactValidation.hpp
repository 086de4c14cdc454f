// Admits an uncoded published K3 artifact against an optional configuration and writes one
// layer-stream manifest per layer into an output directory, naming the artifact's blobs by
// symbolic link, absolute path or artifact-relative reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kimi-k3/artifacts/PublishedLayerScan.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-weights/ModelFileAccess.hpp"

namespace corvane::PublishedArtifactLayout {

enum class BlobReference { symlink, absolutePath, artifactReference };

struct Report {
    std::int64_t layers = 0;
    std::int64_t moeLayers = 0;
    std::int64_t denseLayers = 0;
    std::int64_t symlinks = 0;
    std::int64_t experts = 0;
    std::int64_t manifestBytes = 0;
    bool coded = false;
    friend bool operator==(const Report&, const Report&) = default;
};

// Scans, checks the layer count (before anything is written), creates the output directory
// (mode 0700) and writes "layerNN-manifest.json" per layer; a coded artifact goes through
// translateCodedLayers. Refusals are TinyK3Error configuration; listing, decoding,
// header, opener, link and write errors pass through.
Report validate(const std::string& artifactPath, const std::string& outputPath,
                const std::optional<TinyK3Config>& config, BlobReference reference,
                const std::optional<ModelFileAccess>& fileAccess);

// The coded half of validate: each coded layer manifest is checked against its directory and the
// configuration and written back with its files replaced by blob references and "translated_from"
// set. Weight files are not opened.
Report translateCodedLayers(const std::vector<LayerSource>& sources, const std::string& outputPath,
                            const std::optional<TinyK3Config>& config, BlobReference reference);

}  // namespace corvane::PublishedArtifactLayout
