// One K3 layer as it is streamed from disk: its three routed-expert tile containers (or none
// for a dense layer), its deterministic stream of dense-tensor units, the slot of each expert,
// and the stable source identities under which the buffer pools cache every region of it.
// Plain values; copies share the coded readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-weights/ExpertProjection.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/containers/RegionDescriptor.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"

namespace corvane {

class StrictReader;

// A manifest value that parses as JSON of the right type but cannot be what it claims; what()
// is the description alone.
class ManifestDecodeError : public std::runtime_error {
public:
    struct DataCorrupted {
        std::string path;  // the JSON path of the value, e.g. "$.deterministic.units[3].offset"
        std::string description;
        bool operator==(const DataCorrupted&) const = default;
    };
    using Case = std::variant<DataCorrupted>;

    explicit ManifestDecodeError(Case c);
    const Case& errorCase() const noexcept { return case_; }

private:
    Case case_;
};

// Layers below this bound have a source identity: layer x 256 + (1..4) fits 64 bits.
inline constexpr std::int64_t layerSourceIDBound = std::int64_t{1} << 56;
// The per-expert region index of a slot carries this bit; a tile index never does.
inline constexpr std::uint64_t expertRegionBit = std::uint64_t{1} << 63;
// The alignment of deterministic units' offsets and lengths.
inline constexpr std::int64_t deterministicUnitAlignment = 16384;

// The source identity of a layer's w1/w2/w3 container (1, 2, 3) or deterministic stream (4).
// The layer must lie in 0 ..< 2^56.
std::uint64_t layerSourceID(std::int64_t layer, std::uint64_t part);
std::uint64_t containerSourceID(std::int64_t layer, ExpertProjection projection);
std::uint64_t deterministicSourceID(std::int64_t layer);

struct FlagshipLayerStreams {
    // One band of a dense tensor inside the deterministic stream.
    struct DeterministicUnit {
        std::int64_t index = 0;
        std::string tensor;
        std::string role;
        std::string dtype;  // "F32" or "BF16"
        std::int64_t rowStart = 0;
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::uint64_t offset = 0;
        std::int64_t length = 0;
        std::int64_t payloadLength = 0;

        // All keys required. A missing, negative, fractional or too large "offset" throws
        // ManifestDecodeError "offset must be nonnegative and fit UInt64"; other problems throw
        // StrictReadError.
        static DeterministicUnit read(const StrictReader& object);
        // Keys in the order index, tensor, role, dtype, rows, cols, offset, length, row_start,
        // payload_length.
        nlohmann::ordered_json json() const;

        friend bool operator==(const DeterministicUnit&, const DeterministicUnit&) = default;
    };

    struct ExpertContainer {
        ExpertProjection projection = ExpertProjection::w1;
        std::string path;  // as handed to the opener
        QuantizedTileContainer::Layout layout;
        std::int64_t tilesPerExpert = 0;
        std::int64_t outFeaturesPerExpert = 0;
        std::int64_t inFeatures = 0;
        std::uint64_t sourceID = 0;
        ModelFileAccess fileAccess;
        std::shared_ptr<CodedRangeReader> codedReader;  // coded containers only

        bool isCoded() const { return codedReader != nullptr; }
        // tilesPerExpert x tileStride.
        std::uint64_t bytesPerExpert() const;
        // slot x tilesPerExpert.
        std::int64_t firstTile(std::int64_t slot) const;
        // Every tile of one expert as one read; index slot + 2^63.
        RegionDescriptor expertRegion(std::int64_t slot) const;
        // One tile (band `band` of the expert in `slot`); index the tile number.
        RegionDescriptor tileRegion(std::int64_t slot, std::int64_t band) const;
    };

    struct DeterministicStream {
        std::string path;
        std::int64_t bytes = 0;
        std::vector<DeterministicUnit> units;
        std::uint64_t sourceID = 0;
        std::map<std::string, std::int64_t> bytesByRole;
        ModelFileAccess fileAccess;
        std::shared_ptr<CodedRangeReader> codedReader;  // coded streams only

        bool isCoded() const { return codedReader != nullptr; }
        // Identity (sourceID, the unit's index), its offset and length.
        RegionDescriptor region(const DeterministicUnit& unit) const;
    };

    std::int64_t layer = 0;
    std::int64_t experts = 0;
    std::map<ExpertProjection, ExpertContainer> containers;  // empty or all three
    DeterministicStream deterministic;
    std::map<std::int64_t, std::int64_t> slotForExpert;
    std::string manifestPath;

    // Throw TinyK3Error configuration: "layer <L> has no w<n> container", "layer <L> has no expert <E>".
    const ExpertContainer& container(ExpertProjection projection) const;
    std::int64_t slot(std::int64_t expert) const;
    // Sum over w1, w2, w3 (a missing projection counts 0).
    std::int64_t tilesPerExpert() const;
    std::uint64_t bytesPerExpert() const;
    // The largest single read of the layer at that granularity; 0 without containers.
    std::uint64_t maximumReadBytes(ExpertFetchGranularity granularity) const;
    bool isCoded() const { return deterministic.isCoded(); }

    // Checks a layer's units against its declared stream size `bytes`, the real (or decoded)
    // `streamBytes` and `bytesByRole`; throws TinyK3Error configuration at the first broken
    // rule (indexes, names, dtype, shape, 16,384-byte alignment, bounds, payload size, total,
    // overlaps, role totals, row bands of each tensor).
    static void validateUnits(std::int64_t layer, const std::vector<DeterministicUnit>& units, std::int64_t bytes,
                              std::uint64_t streamBytes, const std::map<std::string, std::int64_t>& bytesByRole);
};

}  // namespace corvane
