// The decoded "manifest.json" of a unit in a unit bundle (a layer or block unit, its routed-expert
// view, the global unit): its identity, its expert order and its payload file entries with every
// optional field as written. Decoding checks JSON types only; each unit checks the values against
// its files. The bundles of the families differ in how strictly a few keys are read, which the
// caller names in UnitManifestRules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct UnitManifestMember {
    std::string sourceTensor;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

struct UnitManifestFile {
    std::string name;
    std::string kind;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> rows;
    std::optional<std::int64_t> cols;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> elementBits;
    std::optional<std::int64_t> group;
    std::optional<std::int64_t> blockRows;
    std::optional<std::string> layout;
    std::optional<std::string> sourceTensor;
    std::optional<std::string> dtype;
    std::optional<std::vector<std::int64_t>> shape;
    std::optional<std::string> sha256;
    std::optional<std::vector<UnitManifestMember>> members;

    // Read only under UnitManifestRules::packedAndPagedKeys: "rows" again as an unsigned value,
    // a packed tile's member keys, a scaled tensor's scale source and a paged part's keys.
    std::optional<std::uint64_t> rowsUnsigned;
    std::optional<std::int64_t> rowsPerMember;
    std::optional<std::int64_t> membersPerTile;
    std::optional<std::int64_t> memberCount;  // "members" written as an integer
    std::optional<std::string> sourceScaleTensor;
    std::optional<std::uint64_t> tableRows;
    std::optional<std::uint64_t> rowBase;
    std::optional<std::uint64_t> pages;
    std::optional<std::int64_t> partIndex;
    std::optional<std::int64_t> pageBytes;
    std::optional<std::int64_t> rowsPerPage;
    std::optional<std::int64_t> rowWeightBytes;
    std::optional<std::int64_t> rowScaleBytes;
    std::optional<std::int64_t> scaleOffsetInPage;
    std::optional<std::int64_t> padBytesPerPage;
    std::optional<std::uint64_t> firstPageOffset;
};

struct UnitManifestRules {
    enum class ExpertOrder {
        ignored,   // "expert_order" is not read
        required,  // read after the files, and must be there
        optional,  // read before the files; absent or null is no order
    };
    ExpertOrder expertOrder = ExpertOrder::ignored;
    // An integer is written without a fraction: 3.0 is refused where the default takes it as 3.
    bool wholeIntegersOnly = false;
    // The packed, scaled and paged keys above are read; "members" is then either a count or a
    // member table, and a reading of it that fails counts as absent instead of refusing.
    bool packedAndPagedKeys = false;
};

struct UnitManifest {
    std::string unit;
    std::string sourceRepository;
    std::string sourceRevision;
    std::optional<std::vector<std::int64_t>> expertOrder;
    std::vector<UnitManifestFile> files;

    // Parses the bytes with the bounded JSON parser and reads the keys; other keys are ignored.
    // Throws StrictReadError naming the first value that is missing or of the wrong type.
    static UnitManifest decode(std::string_view bytes, const UnitManifestRules& rules = {});
};

// "[4, 7168]": a manifest's shape as refusal texts print it.
std::string shapeText(std::span<const std::int64_t> shape);

}  // namespace corvane
