#include "deepseek-v41/artifact/UnitManifestDocument.hpp"

#include <algorithm>
#include "deepseek-v41/artifact/ArtifactErrors.hpp"

#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::v41 {

UnitManifest decodeUnitManifest(std::string_view bytes) {
    try {
        return UnitManifest::decode(bytes, {.expertOrder = UnitManifestRules::ExpertOrder::optional,
                                            .wholeIntegersOnly = true,
                                            .packedAndPagedKeys = true});
    } catch (const StrictReadError& error) {
        throw artifactError(std::string("manifest.json could not be decoded: ") + error.what());
    }
}

void checkSourceIdentity(const UnitManifest& document, const std::optional<std::string>& expectedRepository,
                         const std::optional<std::string>& expectedRevision) {
    if (const auto refusal = unitSourceRefusal(document.sourceRepository, document.sourceRevision, expectedRepository,
                                               expectedRevision)) {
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
