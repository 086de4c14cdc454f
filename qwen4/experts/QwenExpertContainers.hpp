// The routed experts of a plain Qwen checkpoint repacked for streaming: one affine tile container
// per layer and projection, one whole expert per tile, listed by the folder's "manifest.json".
// Loading reads every container's header once and refuses anything outside that geometry; the
// loaded value answers which container serves a layer's projection and where an expert's tile is.
// Immutable once loaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model-config/qwen/QwenMoEConfig.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/pool/RegionDescriptor.hpp"

namespace corvane {

class QwenExpertContainers {
public:
    struct Entry {
        std::int64_t layer = 0;
        QwenExpertProjection projection = QwenExpertProjection::gateProj;
        std::string path;
        QuantizedTileContainer::Layout layout;
        std::int64_t outFeatures = 0;
        std::int64_t inFeatures = 0;
        std::vector<std::int64_t> tileExperts;

        // The first tile holding the expert.
        std::optional<std::int64_t> tileIndex(std::int64_t expert) const;
        // That tile as a region of `sourceID`; throws TinyK3Error (configuration) when no tile
        // holds the expert or the offset leaves 64 bits.
        RegionDescriptor tileRegion(std::int64_t expert, std::uint64_t sourceID) const;
    };

    // Throws TinyK3Error (configuration) in the words of each rule; read, parse and container
    // header errors pass on unchanged. Nothing stays open.
    static QwenExpertContainers load(const std::string& directory);

    const std::string& directory() const { return directory_; }
    const std::map<std::string, Entry>& entries() const { return entries_; }
    std::int64_t totalBytes() const { return totalBytes_; }
    const std::vector<std::int64_t>& layers() const { return layers_; }
    std::int64_t maximumTileBytes() const { return maximumTileBytes_; }

    const Entry& entry(std::int64_t layer, QwenExpertProjection projection) const;

private:
    std::string directory_;
    std::map<std::string, Entry> entries_;
    std::int64_t totalBytes_ = 0;
    std::vector<std::int64_t> layers_;
    std::int64_t maximumTileBytes_ = 0;
};

// "<layer>.<gate_proj|up_proj|down_proj>"
std::string qwenExpertContainerKey(std::int64_t layer, QwenExpertProjection projection);

}  // namespace corvane
