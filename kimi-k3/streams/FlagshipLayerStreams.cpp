/*
 * Turns a layer's stream records into byte ranges to read. An expert number is looked up to get a
 * slot, the slot gives tile numbers, and a tile number times the tile stride gives an offset in
 * the container. Each range carries an identity made of a source id, which encodes layer and
 * stream, and a region number within that source. Tile and byte arithmetic is checked, and a
 * result that does not fit throws instead of wrapping.
 */
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"

#include <algorithm>
#include <string_view>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

std::uint64_t requireFits(std::optional<std::uint64_t> value, std::string_view what) {
    if (!value) throw TinyK3Error::configuration(std::string(what) + " exceeds UInt64.max");
    return *value;
}

// A negative value becomes 0, since a plain cast would wrap it to a huge number.
std::uint64_t unsignedOf(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// An empty addend, left by an overflowing product, gives an empty sum, so callers check once at
// the end.
std::optional<std::uint64_t> sumOf(std::uint64_t base, std::optional<std::uint64_t> addend) {
    return addend ? checkedAdd(base, *addend) : std::nullopt;
}

}  // namespace

// The base class is initialized before case_, so the description is copied out before c is moved
// from.
ManifestDecodeError::ManifestDecodeError(Case c)
    : std::runtime_error(std::get<DataCorrupted>(c).description), case_(std::move(c)) {}

// The part takes the low 8 bits and must stay below 256, or ids of different layers could collide.
// Layer 3 with part 4 gives 3 * 256 + 4 = 772.
std::uint64_t layerSourceID(std::int64_t layer, std::uint64_t part) {
    return (static_cast<std::uint64_t>(layer) << 8U) + part;
}

// The resulting parts must stay different from the 4 used by deterministicSourceID, or two streams
// of one layer would share an id.
std::uint64_t containerSourceID(std::int64_t layer, ExpertProjection projection) {
    return layerSourceID(layer, static_cast<std::uint64_t>(projection) + 1);
}

std::uint64_t deterministicSourceID(std::int64_t layer) { return layerSourceID(layer, 4); }

FlagshipLayerStreams::DeterministicUnit FlagshipLayerStreams::DeterministicUnit::read(const StrictReader& object) {
    DeterministicUnit unit;
    unit.index = object.int64("index");
    unit.tensor = object.string("tensor");
    unit.role = object.string("role");
    unit.dtype = object.string("dtype");
    unit.rowStart = object.int64("row_start");
    unit.rows = object.int64("rows");
    unit.cols = object.int64("cols");
    // Only the offset is unsigned, and its read error is rethrown as a ManifestDecodeError that
    // names the field's path. Errors from the other fields pass through unchanged.
    try {
        unit.offset = object.uint64("offset");
    } catch (const StrictReadError&) {
        throw ManifestDecodeError(
            ManifestDecodeError::DataCorrupted{object.path() + ".offset", "offset must be nonnegative and fit UInt64"});
    }
    unit.length = object.int64("length");
    unit.payloadLength = object.int64("payload_length");
    return unit;
}

nlohmann::ordered_json FlagshipLayerStreams::DeterministicUnit::json() const {
    nlohmann::ordered_json object;
    object["index"] = index;
    object["tensor"] = tensor;
    object["role"] = role;
    object["dtype"] = dtype;
    object["rows"] = rows;
    object["cols"] = cols;
    object["offset"] = offset;
    object["length"] = length;
    object["row_start"] = rowStart;
    object["payload_length"] = payloadLength;
    return object;
}

std::uint64_t FlagshipLayerStreams::ExpertContainer::bytesPerExpert() const {
    return requireFits(checkedMultiply(unsignedOf(tilesPerExpert), unsignedOf(layout.tileStride)), "bytes per expert");
}

std::int64_t FlagshipLayerStreams::ExpertContainer::firstTile(std::int64_t slot) const {
    const auto tile = checkedMultiply(slot, tilesPerExpert);
    if (!tile) throw TinyK3Error::configuration("first tile of slot " + std::to_string(slot) + " exceeds Int.max");
    return *tile;
}

// Covers all tiles of one slot in a single range. With 3 tiles per expert, slot 2 starts at tile 6
// and is 3 strides long.
RegionDescriptor FlagshipLayerStreams::ExpertContainer::expertRegion(std::int64_t slot) const {
    const std::uint64_t length = bytesPerExpert();
    const std::uint64_t offset = requireFits(
        sumOf(layout.firstTileOffset, checkedMultiply(unsignedOf(firstTile(slot)), unsignedOf(layout.tileStride))),
        "expert region offset");
    // The descriptor stores its length as a signed 64-bit value, so a larger one must be refused
    // before the cast.
    if (length > static_cast<std::uint64_t>(INT64_MAX))
        throw TinyK3Error::configuration("expert region length exceeds Int.max");
    // The extra bit keeps a slot number from being taken for a tile number, since tileRegion uses
    // the same sourceID with the plain tile index.
    return RegionDescriptor{RegionIdentity{sourceID, static_cast<std::uint64_t>(slot) | expertRegionBit}, offset,
                            static_cast<std::int64_t>(length)};
}

// band counts tiles within the expert and must stay below tilesPerExpert, or the range falls in a
// later slot. With 3 tiles per expert, slot 2 and band 1 give tile 7.
RegionDescriptor FlagshipLayerStreams::ExpertContainer::tileRegion(std::int64_t slot, std::int64_t band) const {
    const auto tile = checkedAdd(checkedMultiply(slot, tilesPerExpert), band);
    if (!tile) throw TinyK3Error::configuration("tile of slot " + std::to_string(slot) + " exceeds Int.max");
    const std::uint64_t offset =
        requireFits(sumOf(layout.firstTileOffset, checkedMultiply(unsignedOf(*tile), unsignedOf(layout.tileStride))),
                    "tile offset");
    return RegionDescriptor{RegionIdentity{sourceID, static_cast<std::uint64_t>(*tile)}, offset, layout.tileStride};
}

// The range spans the unit's whole length, padding included; payloadLength tells how much of it is
// tensor data.
RegionDescriptor FlagshipLayerStreams::DeterministicStream::region(const DeterministicUnit& unit) const {
    return RegionDescriptor{RegionIdentity{sourceID, unsignedOf(unit.index)}, unit.offset, unit.length};
}

const FlagshipLayerStreams::ExpertContainer& FlagshipLayerStreams::container(ExpertProjection projection) const {
    const auto found = containers.find(projection);
    if (found == containers.end())
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " has no " + std::string(text(projection)) +
                                         " container");
    return found->second;
}

std::int64_t FlagshipLayerStreams::slot(std::int64_t expert) const {
    const auto found = slotForExpert.find(expert);
    if (found == slotForExpert.end())
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " has no expert " + std::to_string(expert));
    return found->second;
}

std::int64_t FlagshipLayerStreams::tilesPerExpert() const {
    std::optional<std::int64_t> sum = 0;
    for (const auto& [projection, container] : containers) sum = checkedAdd(sum, container.tilesPerExpert);
    if (!sum) throw TinyK3Error::configuration("layer " + std::to_string(layer) + " tiles per expert exceed Int.max");
    return *sum;
}

std::uint64_t FlagshipLayerStreams::bytesPerExpert() const {
    std::optional<std::uint64_t> sum = 0;
    for (const auto& [projection, container] : containers) sum = checkedAdd(sum, container.bytesPerExpert());
    return requireFits(sum, "bytes per expert");
}

// Gives the largest single read, not a sum over containers, and 0 without containers. With 3 tiles
// of 100 bytes in one container and 7 of 50 in another, the result is 100 per tile and 350 per
// expert.
std::uint64_t FlagshipLayerStreams::maximumReadBytes(ExpertFetchGranularity granularity) const {
    std::uint64_t largest = 0;
    for (const auto& [projection, container] : containers)
        largest =
            std::max(largest, granularity == ExpertFetchGranularity::perTile ? unsignedOf(container.layout.tileStride)
                                                                             : container.bytesPerExpert());
    return largest;
}

}  // namespace corvane
