// Loads K3 layer-stream manifests into FlagshipLayerStreams: checks one manifest, the headers of
// the expert containers it names and the size of its deterministic stream, without reading a
// weight byte, and loads every layer manifest of a folder at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "platform/files/WholeFile.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {

// The cap on one layer's "manifest.json" read whole into memory: 8 MiB, the most admission
// accepts for one unit's manifest.
inline constexpr FileReadCap layerManifestFileCap{"layer manifest", 8ull << 20};

// Loads one layer manifest. Without a file access the default one is used and every "file" is
// resolved here: an absolute path is taken as written (the translation that writes absolute
// paths is ours), a relative one must be a plain path below the manifest's folder (no "..",
// no empty or "." piece). With a file access the text reaches its opener unchanged.
// Refusals are TinyK3Error configuration; decoder, opener, header and platform errors pass
// through. Every descriptor opened here is closed before returning.
FlagshipLayerStreams loadFlagshipLayerStreams(const std::string& manifestPath,
                                              const std::optional<ModelFileAccess>& fileAccess,
                                              const CodedDecodeResources* decodeResources,
                                              const TileDigestPolicy& digestPolicy);

namespace PublishedArtifactLayout {

// The names of the folder's "layer*-manifest.json" entries, sorted. Throws std::filesystem's error
// for a folder that cannot be listed.
std::vector<std::string> translatedManifestNames(const std::string& folderPath);

// Every "layer*-manifest.json" of the folder, loaded and ordered by layer (equal layers keep name
// order). Refuses a folder without one and a mix of coded and uncoded layers.
std::vector<FlagshipLayerStreams> loadLayerManifests(const std::string& folderPath,
                                                     const std::optional<ModelFileAccess>& fileAccess,
                                                     const CodedDecodeResources* decodeResources,
                                                     const TileDigestPolicy& digestPolicy);

}  // namespace PublishedArtifactLayout
}  // namespace corvane
