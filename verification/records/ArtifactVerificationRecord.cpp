/*
 * Builds verification records and carries them to and from their JSON document. Both decode
 * overloads end in the same reading, member by member, and the text writer goes through to_json,
 * so a change to a stored key must be made on both sides.
 */
#include "verification/records/ArtifactVerificationRecord.hpp"

#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"

namespace corvane {

ArtifactVerificationRecord ArtifactVerificationRecord::make(std::string rootPath, ArtifactVerification state,
                                                            SystemTime checkedAt, std::string detail,
                                                            std::optional<ArtifactVerificationEvidence> evidence) {
    return ArtifactVerificationRecord{2, std::move(rootPath), state, checkedAt, std::move(detail), std::move(evidence)};
}

bool ArtifactVerificationRecord::predatesEvidenceAuthority() const noexcept {
    // Record and evidence carry separate version numbers: a fullyVerified record of version 2
    // whose evidence is of version 2 still predates, while evidence of version 3 makes it current.
    if (schemaVersion != 2) return true;
    if (state == ArtifactVerification::unverified) return false;
    return !evidence || evidence->schemaVersion != 3;
}

ArtifactVerificationRecord ArtifactVerificationRecord::decode(const StrictReader& reader) {
    ArtifactVerificationRecord record;
    // The fallback of 1 differs from the field's default of 2, so a document without a version
    // counts as predating.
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
    // The date is written in whole seconds because decode accepts nothing finer.
    json = nlohmann::json{{"schemaVersion", value.schemaVersion},
                          {"rootPath", value.rootPath},
                          {"state", value.state},
                          {"checkedAt", iso8601Text(value.checkedAt, DatePrecision::seconds)},
                          {"detail", value.detail}};
    // Without evidence the key is left out, not written as null.
    if (value.evidence) json["evidence"] = *value.evidence;
}

std::string verificationRecordText(const ArtifactVerificationRecord& record) {
    return jsonText(nlohmann::json(record), JSONTextStyle{.pretty = false, .escapeSlashes = false});
}

}  // namespace corvane
