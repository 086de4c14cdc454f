/*
 * Keeps a unit's expert containers in a map by layer and projection, and finds the tile and the
 * place within it that hold a given expert. Each entry builds its expert index once, on
 * construction, and its lookups only read that index. A unit is made either from a finished map
 * with its byte total, or from a list of entries that is checked and summed here.
 */
#include "experts/containers/RoutedExpertContainers.hpp"

#include <limits>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t largestContainerInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Turns the lists around, from tile to experts into expert to place. For tiles {5, 9} and {9, 2},
// expert 9 is at tile 0, place 1, and expert 2 at tile 1, place 1. The result is shared and const,
// so copies of an entry can use one index.
std::shared_ptr<const std::unordered_map<std::int64_t, RoutedExpertContainers::Placement>> indexPlacements(
    const std::vector<std::vector<std::int64_t>>& tileExperts) {
    auto placements = std::make_shared<std::unordered_map<std::int64_t, RoutedExpertContainers::Placement>>();
    for (std::size_t tile = 0; tile < tileExperts.size(); ++tile) {
        const auto& experts = tileExperts[tile];
        for (std::size_t local = 0; local < experts.size(); ++local) {
            // The first tile, and the first place in it, win.
            placements->try_emplace(
                experts[local],
                RoutedExpertContainers::Placement{static_cast<std::int64_t>(tile), static_cast<std::int64_t>(local)});
        }
    }
    return placements;
}

}  // namespace

// Layer 3 gives "3." followed by the projection's text. The map sorts these keys as strings, so
// layer 10 comes before layer 2 when it is walked.
std::string routedExpertContainerKey(std::int64_t layer, ExpertProjection projection) {
    return std::to_string(layer) + "." + std::string(text(projection));
}

// The index is built from the member tileExperts_, because the parameter of nearly the same name
// has been moved from by then. The member must therefore be initialised first, which the
// declaration order in the class decides.
RoutedExpertContainers::Entry::Entry(std::int64_t layer, ExpertProjection projection, std::string path,
                                     QuantizedTileContainer::Layout layout, std::int64_t expertsPerTile,
                                     std::int64_t rowsPerExpert, std::int64_t inFeatures,
                                     std::vector<std::vector<std::int64_t>> tileExperts, ModelFileAccess fileAccess)
    : layer_(layer),
      projection_(projection),
      path_(std::move(path)),
      layout_(std::move(layout)),
      expertsPerTile_(expertsPerTile),
      rowsPerExpert_(rowsPerExpert),
      inFeatures_(inFeatures),
      tileExperts_(std::move(tileExperts)),
      fileAccess_(std::move(fileAccess)),
      placements_(indexPlacements(tileExperts_)) {}

// An expert that no tile lists gives nothing rather than an error.
std::optional<RoutedExpertContainers::Placement> RoutedExpertContainers::Entry::placement(std::int64_t expert) const {
    const auto found = placements_->find(expert);
    if (found == placements_->end()) return std::nullopt;
    return found->second;
}

std::optional<std::int64_t> RoutedExpertContainers::Entry::tileContaining(std::int64_t expert) const {
    const auto found = placement(expert);
    if (!found) return std::nullopt;
    return found->tile;
}

// The end of the last tile, counted from the start of the file: 3 tiles with a stride of 32,768
// after an offset of 16,384 give 114,688. Overflow gives nothing.
std::optional<std::uint64_t> RoutedExpertContainers::Entry::byteLength() const {
    // A negative count or stride would become a huge number in the unsigned casts below.
    if (layout_.tileCount < 0 || layout_.tileStride < 0) return std::nullopt;
    return checkedAdd(
        checkedMultiply(static_cast<std::uint64_t>(layout_.tileCount), static_cast<std::uint64_t>(layout_.tileStride)),
        layout_.firstTileOffset);
}

// Takes the map and the total as given; RoutedExpertContainers::load has already checked both.
RoutedExpertContainers::RoutedExpertContainers(std::string directory, std::map<std::string, Entry> entries,
                                               std::int64_t totalBytes)
    : directory_(std::move(directory)), entries_(std::move(entries)), totalBytes_(totalBytes) {}

// Applies the same rules as load() on empty units, repeated keys and byte totals, but reports a
// refusal as a DeepSeekV4Error.
RoutedExpertContainers::RoutedExpertContainers(std::string directory, std::vector<Entry> entries)
    : directory_(std::move(directory)) {
    const auto refuse = [](std::string message) {
        return DeepSeekV4Error(DeepSeekV4Error::Experts{std::move(message)});
    };
    if (entries.empty()) throw refuse("the unit contains no expert containers");
    for (auto& entry : entries) {
        std::string key = entry.key();
        if (entries_.contains(key)) {
            throw refuse("layer " + std::to_string(entry.layer()) + " repeats projection " +
                         std::string(text(entry.projection())));
        }
        const std::optional<std::uint64_t> length = entry.byteLength();
        if (!length || *length > largestContainerInt) throw refuse(entry.path() + " byte length does not fit Int");
        const std::optional<std::int64_t> total = checkedAdd(totalBytes_, static_cast<std::int64_t>(*length));
        if (!total) throw refuse("expert container byte total overflows Int");
        totalBytes_ = *total;
        // Comes last because it moves from the entry, which the checks and messages above still
        // read.
        entries_.emplace(std::move(key), std::move(entry));
    }
}

// The reference points into this object's map, so it must not be used after the unit is gone. A
// missing container is an error here, unlike a missing expert in placement().
const RoutedExpertContainers::Entry& RoutedExpertContainers::container(std::int64_t layer,
                                                                       ExpertProjection projection) const {
    const auto found = entries_.find(routedExpertContainerKey(layer, projection));
    if (found == entries_.end()) {
        throw TinyK3Error::configuration("no expert container for layer " + std::to_string(layer) + " projection " +
                                         std::string(text(projection)) + " in " + directory_);
    }
    return found->second;
}

}  // namespace corvane
