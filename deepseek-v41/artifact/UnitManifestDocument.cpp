#include "deepseek-v41/artifact/UnitManifestDocument.hpp"

#include <algorithm>
#include "deepseek-v41/artifact/ArtifactErrors.hpp"

#include "model-weights/units/UnitSource.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::v41 {

namespace {

// An integer without a fraction: the reader accepts 3.0, the manifest does not.
void requireWhole(const StrictReader& value) {
    if (value.json().is_number_float()) value.fail("integer");
}

std::optional<std::int64_t> optionalInteger(const StrictReader& object, std::string_view key) {
    const auto value = object.optionalMember(key);
    if (!value) return std::nullopt;
    requireWhole(*value);
    return value->int64();
}

std::optional<std::uint64_t> optionalUnsigned(const StrictReader& object, std::string_view key) {
    const auto value = object.optionalMember(key);
    if (!value) return std::nullopt;
    requireWhole(*value);
    return value->uint64();
}

std::uint64_t requiredUnsigned(const StrictReader& object, std::string_view key) {
    const StrictReader value = object.member(key);
    requireWhole(value);
    return value.uint64();
}

std::vector<std::int64_t> integers(const StrictReader& array) {
    std::vector<std::int64_t> values;
    for (const StrictReader& element : array.elements()) {
        requireWhole(element);
        values.push_back(element.int64());
    }
    return values;
}

std::optional<std::vector<std::int64_t>> optionalIntegers(const StrictReader& object, std::string_view key) {
    const auto value = object.optionalMember(key);
    if (!value) return std::nullopt;
    return integers(*value);
}

UnitManifestMember decodeMember(const StrictReader& member) {
    UnitManifestMember decoded;
    decoded.sourceTensor = member.string("source_tensor");
    decoded.dtype = member.string("dtype");
    decoded.shape = integers(member.member("shape"));
    decoded.offset = requiredUnsigned(member, "offset");
    decoded.bytes = requiredUnsigned(member, "bytes");
    return decoded;
}

UnitManifestFile decodeFile(const StrictReader& file) {
    UnitManifestFile decoded;
    decoded.name = file.string("name");
    decoded.kind = file.string("kind");
    decoded.bytes = requiredUnsigned(file, "bytes");
    decoded.rows = optionalInteger(file, "rows");
    decoded.rowsUnsigned = optionalUnsigned(file, "rows");
    decoded.cols = optionalInteger(file, "cols");
    decoded.count = optionalInteger(file, "count");
    decoded.elementBits = optionalInteger(file, "element_bits");
    decoded.group = optionalInteger(file, "group");
    decoded.blockRows = optionalInteger(file, "block_rows");
    decoded.layout = file.optionalString("layout");
    decoded.rowsPerMember = optionalInteger(file, "rows_per_member");
    decoded.membersPerTile = optionalInteger(file, "members_per_tile");
    try {
        decoded.memberCount = optionalInteger(file, "members");
    } catch (const StrictReadError&) {
        decoded.memberCount.reset();
    }
    try {
        if (const auto members = file.optionalMember("members")) {
            std::vector<UnitManifestMember> table;
            for (const StrictReader& member : members->elements()) table.push_back(decodeMember(member));
            decoded.memberTable = std::move(table);
        }
    } catch (const StrictReadError&) {
        decoded.memberTable.reset();
    }
    decoded.sourceTensor = file.optionalString("source_tensor");
    decoded.sourceScaleTensor = file.optionalString("source_scale_tensor");
    decoded.dtype = file.optionalString("dtype");
    decoded.shape = optionalIntegers(file, "shape");
    decoded.sha256 = file.optionalString("sha256");
    decoded.tableRows = optionalUnsigned(file, "table_rows");
    decoded.rowBase = optionalUnsigned(file, "row_base");
    decoded.pages = optionalUnsigned(file, "pages");
    decoded.partIndex = optionalInteger(file, "part_index");
    decoded.pageBytes = optionalInteger(file, "page_bytes");
    decoded.rowsPerPage = optionalInteger(file, "rows_per_page");
    decoded.rowWeightBytes = optionalInteger(file, "row_weight_bytes");
    decoded.rowScaleBytes = optionalInteger(file, "row_scale_bytes");
    decoded.scaleOffsetInPage = optionalInteger(file, "scale_offset_in_page");
    decoded.padBytesPerPage = optionalInteger(file, "pad_bytes_per_page");
    decoded.firstPageOffset = optionalUnsigned(file, "first_page_offset");
    return decoded;
}

}  // namespace

UnitManifestDocument UnitManifestDocument::decode(std::string_view bytes) {
    try {
        const StrictReader root = StrictReader::parse(bytes);
        UnitManifestDocument document;
        document.unit = root.string("unit");
        document.sourceRepo = root.string("source_repo");
        document.sourceRevision = root.string("source_revision");
        document.expertOrder = optionalIntegers(root, "expert_order");
        for (const StrictReader& file : root.member("files").elements()) document.files.push_back(decodeFile(file));
        return document;
    } catch (const StrictReadError& error) {
        throw artifactError(std::string("manifest.json could not be decoded: ") + error.what());
    }
}

void checkSourceIdentity(const UnitManifestDocument& document, const std::optional<std::string>& expectedRepository,
                         const std::optional<std::string>& expectedRevision) {
    if (const auto refusal =
            unitSourceRefusal(document.sourceRepo, document.sourceRevision, expectedRepository, expectedRevision)) {
        throw artifactError(*refusal);
    }
}

DeepSeekV41PlainDType checkPlainTensor(const std::string& tensor, const std::string& dtypeText,
                                       const std::vector<std::int64_t>& shape, std::uint64_t offset,
                                       std::uint64_t length, std::uint64_t fileBytes) {
    const auto dtype = plainDTypeFromRawValue(dtypeText);
    if (!dtype) throw artifactError(tensor + " has unsupported plain dtype '" + dtypeText + "'");
    if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 1; })) {
        throw artifactError(tensor + " has invalid shape " + shapeText(shape));
    }
    std::optional<std::uint64_t> elements = 1;
    for (const std::int64_t dimension : shape) {
        elements = checkedMultiply(elements, static_cast<std::uint64_t>(dimension));
    }
    if (!elements) throw artifactError(tensor + " shape overflows UInt64");
    const auto required = checkedMultiply(*elements, static_cast<std::uint64_t>(elementBytes(*dtype)));
    if (!required || *required != length) {
        throw artifactError(tensor + " " + std::string(rawValue(*dtype)) + shapeText(shape) + " requires " +
                            std::to_string(required.value_or(UINT64_MAX)) + " bytes, manifest says " +
                            std::to_string(length));
    }
    const auto end = checkedAdd(offset, length);
    if (!end || *end > fileBytes) {
        throw artifactError(tensor + " range runs past its " + std::to_string(fileBytes) + "-byte blob");
    }
    return *dtype;
}

}  // namespace corvane::v41
