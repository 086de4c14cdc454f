// The layer directories of a published K3 artifact: which ones there are, which files of each
// are its manifest, deterministic blob and expert containers, and whether they are coded; plus
// the slot order and symbolic links of the manifests translated from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "model-weights/ExpertProjection.hpp"

namespace corvane::PublishedArtifactLayout {

struct LayerSource {
    std::int64_t layer = 0;
    std::filesystem::path directory;
    std::filesystem::path manifestPath;
    std::string deterministicFile;
    std::map<ExpertProjection, std::string> containerFiles;  // empty or all three
    bool isCoded = false;

    bool hasExpertContainers() const { return !containerFiles.empty(); }

    // One layer directory `name` ("layer" and exactly two ASCII digits) of `root`. Throws
    // TinyK3Error configuration for a missing manifest, an unreadable number, mixed coded and
    // uncoded payloads, a partial set of containers and a missing deterministic blob.
    static LayerSource read(const std::string& name, const std::filesystem::path& root);
};

// Every "layerNN" entry of the artifact root, sorted by layer number. Throws TinyK3Error
// configuration when there is none or a layer directory is refused.
std::vector<LayerSource> scan(const std::string& artifactPath);
inline std::vector<LayerSource> layerSources(const std::string& artifactPath) { return scan(artifactPath); }

// Whether every layer is coded (true) or none is (false); a mix is refused.
bool isCoded(const std::string& artifactPath);

// "layer" and the number with at least two digits ("layer07", "layer123").
std::string layerDirectoryName(std::int64_t layer);

// 0 ..< count ordered by their decimal text: [0, 1, 10, 11, 2, ...]. The published containers
// store experts in this order.
std::vector<std::int64_t> identitySlotMap(std::int64_t count);

// Makes `link` a symbolic link to `target`: an existing link to the same target is kept, a link
// elsewhere or a regular file is replaced, and a directory (or any other kind of entry) in the
// way is refused with TinyK3Error configuration rather than removed.
void placeSymlink(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace corvane::PublishedArtifactLayout
