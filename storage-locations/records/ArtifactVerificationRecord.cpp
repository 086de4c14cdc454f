#include "storage-locations/records/ArtifactVerificationRecord.hpp"

#include <filesystem>
#include <system_error>

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"
#include "platform/paths/PathNormaliser.hpp"

namespace corvane {

ArtifactVerificationRecord ArtifactVerificationRecord::make(std::string rootPath, ArtifactVerification state,
                                                            SystemTime checkedAt, std::string detail,
                                                            std::optional<ArtifactVerificationEvidence> evidence) {
    return ArtifactVerificationRecord{2, std::move(rootPath), state, checkedAt, std::move(detail), std::move(evidence)};
}

bool ArtifactVerificationRecord::predatesEvidenceAuthority() const noexcept {
    if (schemaVersion != 2) return true;
    if (state == ArtifactVerification::unverified) return false;
    return !evidence || evidence->schemaVersion != 3;
}

ArtifactVerificationRecord ArtifactVerificationRecord::decode(const StrictReader& reader) {
    ArtifactVerificationRecord record;
    record.schemaVersion = reader.optionalInt64("schemaVersion").value_or(1);
    record.rootPath = reader.string("rootPath");
    record.state = decodeArtifactVerification(reader.member("state"));
    record.checkedAt = readWholeSecondDate(reader.member("checkedAt"));
    record.detail = reader.string("detail");
    if (const auto evidence = reader.optionalMember("evidence")) {
        record.evidence = ArtifactVerificationEvidence::decode(*evidence);
    }
    return record;
}

ArtifactVerificationRecord ArtifactVerificationRecord::decode(std::string_view text) {
    return decode(StrictReader::parse(text));
}

void to_json(nlohmann::json& json, const ArtifactVerificationRecord& value) {
    json = nlohmann::json{{"schemaVersion", value.schemaVersion},
                          {"rootPath", value.rootPath},
                          {"state", value.state},
                          {"checkedAt", iso8601Text(value.checkedAt, DatePrecision::seconds)},
                          {"detail", value.detail}};
    if (value.evidence) json["evidence"] = *value.evidence;
}

std::string verificationRecordText(const ArtifactVerificationRecord& record) {
    return jsonText(nlohmann::json(record), JSONTextStyle{.pretty = false, .escapeSlashes = false});
}

std::string canonicalRootPath(std::string_view path) {
    std::string absolute(path);
    if (!absolute.starts_with('/')) {
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        if (!error) absolute = current.string() + "/" + absolute;
    }
    std::string standardized = normalisePathLexically(absolute);
    constexpr std::string_view privateVar = "/private/var";
    if (standardized == privateVar) return "/var";
    if (standardized.starts_with("/private/var/")) return standardized.substr(8);
    return standardized;
}

ModelDescriptor pinnedToVerifiedRevision(const ModelDescriptor& descriptor,
                                         const std::optional<ArtifactVerificationRecord>& record) {
    if (!record || !record->evidence) return descriptor;
    const HuggingFaceRepoRef& proved = record->evidence->repository;
    if (!equalIgnoringCase(proved.repoID, descriptor.sourceRepoID())) return descriptor;
    if (!isFortyHexCommit(proved.revision)) return descriptor;
    const auto current = descriptor.source.repoRef();
    if (current && current->revision == proved.revision) return descriptor;
    return descriptor.replacingSource(proved.repoID, proved.revision);
}

}  // namespace corvane
