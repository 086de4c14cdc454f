// A V4.1 unit's "manifest.json" as decoded, one field per key, before any rule of a unit is
// applied. Block units and the global unit share the document. Optional keys may be absent or
// null; a value of the wrong type, a missing required key, a fraction or an out-of-range number
// refuses the whole document, except "members", which is read once as an integer and once as a
// member table, a failed reading counting as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "model-weights/units/UnitSource.hpp"

namespace corvane::v41 {

// The largest manifest a unit reads, as the runner caps it.
inline constexpr std::uint64_t maximumManifestBytes = 8'388'608;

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
    std::optional<std::uint64_t> rowsUnsigned;
    std::optional<std::int64_t> cols;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> elementBits;
    std::optional<std::int64_t> group;
    std::optional<std::int64_t> blockRows;
    std::optional<std::string> layout;
    std::optional<std::int64_t> rowsPerMember;
    std::optional<std::int64_t> membersPerTile;
    std::optional<std::int64_t> memberCount;
    std::optional<std::vector<UnitManifestMember>> memberTable;
    std::optional<std::string> sourceTensor;
    std::optional<std::string> sourceScaleTensor;
    std::optional<std::string> dtype;
    std::optional<std::vector<std::int64_t>> shape;
    std::optional<std::string> sha256;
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

struct UnitManifestDocument {
    std::string unit;
    std::string sourceRepo;
    std::string sourceRevision;
    std::optional<std::vector<std::int64_t>> expertOrder;
    std::vector<UnitManifestFile> files;

    // Throws the artifact case "manifest.json could not be decoded: <what the reader said>".
    static UnitManifestDocument decode(std::string_view bytes);
};

// The manifest's source identity (unitSourceRefusal's rules); throws the artifact case naming the
// first rule that fails.
void checkSourceIdentity(const UnitManifestDocument& document, const std::optional<std::string>& expectedRepository,
                         const std::optional<std::string>& expectedRevision);

// The element type of one plain tensor of `length` bytes at `offset` in a file of `fileBytes`:
// a known dtype, a shape of positive dimensions whose byte size fits and equals the length, and
// a range inside the file. Throws the artifact case naming the tensor and the rule.
DeepSeekV41PlainDType checkPlainTensor(const std::string& tensor, const std::string& dtypeText,
                                       const std::vector<std::int64_t>& shape, std::uint64_t offset,
                                       std::uint64_t length, std::uint64_t fileBytes);

}  // namespace corvane::v41
