// Loading and checking an expert containers folder.
#include "qwen4/experts/QwenExpertContainers.hpp"

#include <set>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/RepositoryPath.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;

// Turns a folder's manifest into a checked table of tile containers, keyed by layer and
// projection. Loading validates each record, opens the container it names, compares the
// container's header with the record, and fills a tile-to-expert list that must leave no tile
// unclaimed. Lookup then runs in two steps: the layer and projection pick an entry, and the entry
// turns an expert number into a tile number and a byte region. A failure at any point throws, so
// no partly filled table is ever returned.
constexpr FileReadCap expertManifestCap{"expert containers manifest", 64ull << 20};

// Gives nothing for a missing key, for a value that is not a JSON integer (1.0 counts as a float)
// and for one above INT64_MAX, so callers need a single test for all three.
std::optional<std::int64_t> integerOf(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    // The JSON library's conversion does not check the range: 9223372036854775808 would come back
    // as a negative number without this test.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

// The numbers do not follow the order of use: w2 is the down projection and w3 the up projection.
// Other names give nothing, which load refuses as a malformed record.
std::optional<QwenExpertProjection> manifestProjection(const std::string& name) {
    if (name == "w1") return QwenExpertProjection::gateProj;
    if (name == "w3") return QwenExpertProjection::upProj;
    if (name == "w2") return QwenExpertProjection::downProj;
    return std::nullopt;
}

std::string quantModeName(TileQuantMode mode) {
    return mode == TileQuantMode::mxfp4 ? "mxfp4" : mode == TileQuantMode::fp8E4M3Block ? "fp8-e4m3-block" : "affine";
}

}  // namespace

// Load stores entries and entry() finds them under this same key, so both must go on using this
// function. Because the map sorts keys as text, "10.gate_proj" comes before "2.gate_proj";
// layers() is the list in numeric order.
std::string qwenExpertContainerKey(std::int64_t layer, QwenExpertProjection projection) {
    return std::to_string(layer) + "." + std::string(projectionName(projection));
}

// The position in tileExperts is the tile number, so the answer is found by a linear scan over the
// container's tiles.
std::optional<std::int64_t> QwenExpertContainers::Entry::tileIndex(std::int64_t expert) const {
    for (std::size_t i = 0; i < tileExperts.size(); ++i) {
        if (tileExperts[i] == expert) return static_cast<std::int64_t>(i);
    }
    return std::nullopt;
}

RegionDescriptor QwenExpertContainers::Entry::tileRegion(std::int64_t expert, std::uint64_t sourceID) const {
    const auto tile = tileIndex(expert);
    if (!tile) {
        throw TinyK3Error::configuration("expert " + std::to_string(expert) + " is in no tile of layer " +
                                         std::to_string(layer) + " " + std::string(projectionName(projection)));
    }
    // Tiles lie one stride apart after the header area: with a stride of 4096 and a first tile at
    // 512, tile 3 starts at 3 * 4096 + 512 = 12800. Overflow in either step leaves the result
    // empty.
    const auto offset =
        checkedAdd(checkedMultiply(static_cast<std::uint64_t>(*tile), static_cast<std::uint64_t>(layout.tileStride)),
                   layout.firstTileOffset);
    if (!offset)
        throw TinyK3Error::configuration("the tile offset of expert " + std::to_string(expert) + " leaves 64 bits");
    RegionDescriptor region;
    // The identity carries the tile number, not the expert number, next to the caller's source
    // number.
    region.identity = RegionIdentity{sourceID, static_cast<std::uint64_t>(*tile)};
    region.offset = *offset;
    region.length = layout.tileStride;
    return region;
}

QwenExpertContainers QwenExpertContainers::load(const std::string& directory) {
    QwenExpertContainers containers;
    containers.directory_ = directory;
    const std::string manifestPath = directory + "/manifest.json";
    const Json manifest = parseBoundedJSON<Json>(readWholeFile(manifestPath, expertManifestCap));
    const auto noList = [&] { return TinyK3Error::configuration(manifestPath + " has no 'containers' list"); };
    if (!manifest.is_object() || !manifest.contains("containers") || !manifest["containers"].is_array()) throw noList();
    // All records are checked to be objects before the first container is opened, so a list with a
    // stray value fails early and the main loop can look up keys in each record.
    for (const Json& record : manifest["containers"]) {
        if (!record.is_object()) throw noList();
    }
    // Up to three projections share a layer; the set drops the repeats and keeps the layers
    // ascending.
    std::set<std::int64_t> layers;
    for (const Json& record : manifest["containers"]) {
        const auto malformed = [&] {
            return TinyK3Error::configuration("malformed container record: " + jsonExcerpt(record, 512));
        };
        const auto layer = integerOf(record, "layer");
        const auto outFeatures = integerOf(record, "out_features_per_expert");
        const auto inFeatures = integerOf(record, "in_features");
        const auto expertsPerTile = integerOf(record, "experts_per_tile");
        const auto projectionValue = record.find("projection");
        const auto fileValue = record.find("file");
        const auto tilesValue = record.find("tiles");
        // The order of the tests matters: each iterator is compared with end() before it is
        // dereferenced, and the short circuit stops at the first failure.
        if (!layer || !outFeatures || !inFeatures || !expertsPerTile || projectionValue == record.end() ||
            !projectionValue->is_string() || fileValue == record.end() || !fileValue->is_string() ||
            tilesValue == record.end() || !tilesValue->is_array()) {
            throw malformed();
        }
        const auto projection = manifestProjection(projectionValue->get<std::string>());
        if (!projection) throw malformed();
        const std::string file = fileValue->get<std::string>();
        // Everything after this point takes one tile to be one expert: tileExperts has one number
        // per tile, and tileRegion returns the full stride.
        if (*expertsPerTile != 1) {
            throw TinyK3Error::configuration(file + " packs " + std::to_string(*expertsPerTile) +
                                             " experts per tile; this reader implements the whole-expert geometry "
                                             "(ADR-0003) and will not silently sub-index a tile");
        }
        // The name is joined to the folder: only a canonical relative path may be.
        if (!isCanonicalRepositoryPath(file)) {
            throw TinyK3Error::configuration("container file '" + file + "' is not a canonical relative path inside " +
                                             directory);
        }
        Entry entry;
        entry.layer = *layer;
        entry.projection = *projection;
        entry.path = directory + "/" + file;
        entry.layout = QuantizedTileContainer::open(entry.path);
        entry.outFeatures = *outFeatures;
        entry.inFeatures = *inFeatures;
        // This refers into entry, so it must not be used after entry is moved into the map at the
        // end of the loop body.
        const auto& geometry = entry.layout.geometry;
        if (geometry.quantMode != TileQuantMode::affine) {
            throw TinyK3Error::configuration(file + " is a " + quantModeName(geometry.quantMode) +
                                             " container; Qwen experts are affine");
        }
        if (entry.layout.contentKind != TileContentKind::checkpointDerived) {
            throw TinyK3Error::configuration(file +
                                             " declares synthetic-deterministic content; expert containers are built "
                                             "from a checkpoint and must say so");
        }
        // The shape is stated twice, in the container's header and in the manifest. Requiring both
        // to agree means outFeatures and inFeatures also describe the stored tiles.
        if (geometry.rows != *outFeatures || geometry.cols != *inFeatures) {
            throw TinyK3Error::configuration(file + ": header geometry " + std::to_string(geometry.rows) + "x" +
                                             std::to_string(geometry.cols) + " contradicts the manifest's " +
                                             std::to_string(*outFeatures) + "x" + std::to_string(*inFeatures));
        }
        // The size comes from the container's header, not from the manifest, so a missing tile
        // record shows up as a leftover -1.
        entry.tileExperts.assign(static_cast<std::size_t>(entry.layout.tileCount), -1);
        for (const Json& tileRecord : *tilesValue) {
            const auto malformedTile = [&] {
                return TinyK3Error::configuration("malformed tile record in " + file + ": " +
                                                  jsonExcerpt(tileRecord, 512));
            };
            if (!tileRecord.is_object()) throw malformedTile();
            const auto tile = integerOf(tileRecord, "tile");
            const auto experts = tileRecord.find("experts");
            // The list must have exactly one element before element 0 is read, and the tile number
            // must lie in [0, tileCount) because it indexes tileExperts below.
            if (!tile || experts == tileRecord.end() || !experts->is_array() || experts->size() != 1 ||
                !(*experts)[0].is_number_integer() || *tile < 0 || *tile >= entry.layout.tileCount) {
                throw malformedTile();
            }
            // Wrapping the element in a one-key object lets integerOf apply its range check to it
            // as well.
            const auto expert = integerOf(Json{{"e", (*experts)[0]}}, "e");
            if (!expert) throw malformedTile();
            entry.tileExperts[static_cast<std::size_t>(*tile)] = *expert;
        }
        // With four tiles and records for 0, 1 and 3, slot 2 still holds -1 and the file is
        // refused. A record that lists expert -1 is refused in the same way.
        for (const std::int64_t expert : entry.tileExperts) {
            if (expert == -1) throw TinyK3Error::configuration(file + ": a tile lists no expert");
        }
        // The extent is the end of the last tile, including what precedes the first: four tiles of
        // 4096 starting at 512 give 4 * 4096 + 512 = 16896 bytes.
        const auto extent =
            checkedAdd<std::uint64_t>(checkedMultiply(static_cast<std::uint64_t>(entry.layout.tileStride),
                                                      static_cast<std::uint64_t>(entry.layout.tileCount)),
                                      entry.layout.firstTileOffset);
        // The extent is unsigned and the running total signed, so it must fit INT64_MAX before the
        // cast; the sum is then checked on its own.
        const auto total = extent && *extent <= static_cast<std::uint64_t>(INT64_MAX)
                               ? checkedAdd(containers.totalBytes_, static_cast<std::int64_t>(*extent))
                               : std::nullopt;
        if (!total) throw TinyK3Error::configuration("the containers' byte total leaves 64 bits");
        containers.totalBytes_ = *total;
        containers.maximumTileBytes_ = std::max(containers.maximumTileBytes_, entry.layout.tileStride);
        layers.insert(entry.layer);
        // std::move is only a cast here, so the key is still built from an intact entry whichever
        // argument is evaluated first. The entry must not be read after this call.
        containers.entries_.insert_or_assign(qwenExpertContainerKey(entry.layer, entry.projection), std::move(entry));
    }
    // An empty list passes the checks above and skips the loop, so it is caught here.
    if (containers.entries_.empty()) throw TinyK3Error::configuration(manifestPath + " lists no containers");
    containers.layers_.assign(layers.begin(), layers.end());
    return containers;
}

// Throws instead of returning an empty result. The reference points into the map and is valid only
// while this object lives.
const QwenExpertContainers::Entry& QwenExpertContainers::entry(std::int64_t layer,
                                                               QwenExpertProjection projection) const {
    const auto found = entries_.find(qwenExpertContainerKey(layer, projection));
    if (found == entries_.end()) {
        throw TinyK3Error::configuration("no expert container for layer " + std::to_string(layer) + " " +
                                         std::string(projectionName(projection)) + " in " + directory_);
    }
    return found->second;
}

}  // namespace corvane
