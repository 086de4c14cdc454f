/*
 * Runs the shared manifest, source and plain-tensor rules with this format's settings and turns
 * their refusals into artifact errors. Decoding comes first, as the other two checks work on what
 * it yields.
 */
#include "deepseek-v41/artifact/UnitManifestDocument.hpp"

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane::v41 {

UnitManifest decodeUnitManifest(std::string_view bytes) {
    try {
        return UnitManifest::decode(bytes, {.expertOrder = UnitManifestRules::ExpertOrder::optional,
                                            .wholeIntegersOnly = true,
                                            .packedAndPagedKeys = true});
    } catch (const StrictReadError& error) {
        // Only the strict reader's own error is reworded; other exceptions, such as a failed
        // allocation, pass through unchanged.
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

PlainTensorRecord plainTensorRecord(const BlobTensor& tensor, const std::string& reference, std::uint64_t fileBytes) {
    PlainTensorAdmission admitted = admitPlainTensor(tensor, reference, fileBytes, {.rangeChecked = true});
    // The refusal has to be tested before the record is moved out, since a refused tensor must not
    // reach the caller as a usable record.
    if (admitted.refusal) throw artifactError(*admitted.refusal);
    return std::move(admitted.record);
}

}  // namespace corvane::v41
