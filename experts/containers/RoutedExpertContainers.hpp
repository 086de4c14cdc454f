// The checked set of routed-expert tile containers of one model unit: one quantized tile container
// per layer and projection, each tile holding a fixed number of experts. Built from the unit's
// "manifest.json" or from entries a model family's artifact code has already checked; answers which
// container serves a layer and projection and which tile holds an expert. Nothing is kept open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model-weights/ExpertProjection.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "platform/files/WholeFile.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane {

// The key of a layer's projection container: the layer in decimal, ".", the projection ("3.w2").
std::string routedExpertContainerKey(std::int64_t layer, ExpertProjection projection);

class RoutedExpertContainers {
public:
    // Where an expert is served from: the first tile (in index order) whose list holds it, and its
    // first position in that tile's list.
    struct Placement {
        std::int64_t tile = 0;
        std::int64_t localIndex = 0;
        friend bool operator==(const Placement&, const Placement&) = default;
    };

    // One container file. Immutable; copies share the expert index built at construction.
    class Entry {
    public:
        Entry(std::int64_t layer, ExpertProjection projection, std::string path, QuantizedTileContainer::Layout layout,
              std::int64_t expertsPerTile, std::int64_t rowsPerExpert, std::int64_t inFeatures,
              std::vector<std::vector<std::int64_t>> tileExperts,
              ModelFileAccess fileAccess = ModelFileAccess::defaultAccess());

        std::int64_t layer() const { return layer_; }
        ExpertProjection projection() const { return projection_; }
        // Absolute path of the container file.
        const std::string& path() const { return path_; }
        const QuantizedTileContainer::Layout& layout() const { return layout_; }
        std::int64_t expertsPerTile() const { return expertsPerTile_; }
        // Output features of one expert.
        std::int64_t rowsPerExpert() const { return rowsPerExpert_; }
        std::int64_t inFeatures() const { return inFeatures_; }
        // For each tile, the expert ids it holds; a position in a list is the expert's local index.
        const std::vector<std::vector<std::int64_t>>& tileExperts() const { return tileExperts_; }
        const ModelFileAccess& fileAccess() const { return fileAccess_; }

        std::string key() const { return routedExpertContainerKey(layer_, projection_); }
        // The first tile whose list holds the expert; none when no tile does.
        std::optional<std::int64_t> tileContaining(std::int64_t expert) const;
        std::optional<Placement> placement(std::int64_t expert) const;
        // firstTileOffset + tileCount x tileStride; none when it leaves the unsigned 64-bit range.
        std::optional<std::uint64_t> byteLength() const;

    private:
        std::int64_t layer_;
        ExpertProjection projection_;
        std::string path_;
        QuantizedTileContainer::Layout layout_;
        std::int64_t expertsPerTile_;
        std::int64_t rowsPerExpert_;
        std::int64_t inFeatures_;
        std::vector<std::vector<std::int64_t>> tileExperts_;
        ModelFileAccess fileAccess_;
        std::shared_ptr<const std::unordered_map<std::int64_t, Placement>> placements_;
    };

    // Manifests larger than this are refused before they are read.
    static constexpr std::uint64_t manifestByteLimit = 64ull << 20;
    static constexpr FileReadCap manifestFileCap{"container manifest", manifestByteLimit};

    // Builds the set from "<directory>/manifest.json", opening the manifest and each container's
    // header through `access` (the default access when none is given), which every entry keeps.
    // Refusals are TinyK3Error (configuration); open, read, JSON and header errors pass unchanged.
    static RoutedExpertContainers load(const std::string& directory,
                                       const std::optional<ModelFileAccess>& access = std::nullopt);

    // Builds the set from entries the caller made and checked. Refusals are DeepSeekV4Error (experts):
    // no entries, a repeated layer and projection, byte lengths that do not fit Int.
    RoutedExpertContainers(std::string directory, std::vector<Entry> entries);

    const std::string& directory() const { return directory_; }
    // One entry per container key; never empty.
    const std::map<std::string, Entry>& entries() const { return entries_; }
    // Sum of the containers' byte lengths.
    std::int64_t totalBytes() const { return totalBytes_; }

    // The entry of a layer's projection; TinyK3Error (configuration) when the set has none.
    const Entry& container(std::int64_t layer, ExpertProjection projection) const;

private:
    RoutedExpertContainers(std::string directory, std::map<std::string, Entry> entries, std::int64_t totalBytes);

    std::string directory_;
    std::map<std::string, Entry> entries_;
    std::int64_t totalBytes_ = 0;
};

}  // namespace corvane
