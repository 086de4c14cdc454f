#include "verification/evidence/ArtifactVerificationEvidence.hpp"

namespace corvane {

ArtifactPersistentVolumeIdentity ArtifactPersistentVolumeIdentity::decode(const StrictReader& reader) {
    return ArtifactPersistentVolumeIdentity{reader.string("uuid")};
}

ArtifactVerificationEvidence ArtifactVerificationEvidence::decode(const StrictReader& reader) {
    ArtifactVerificationEvidence evidence;
    evidence.schemaVersion = reader.optionalInt64("schemaVersion").value_or(1);
    evidence.model = ModelID::decode(reader.member("model"));
    evidence.repository = HuggingFaceRepoRef::decode(reader.member("repository"));
    evidence.treeIdentity = reader.string("treeIdentity");
    evidence.completenessAuthorityIdentity = reader.optionalString("completenessAuthorityIdentity").value_or("");
    evidence.selectedPlanIdentity = reader.string("selectedPlanIdentity");
    evidence.index = ArtifactIndexIdentity::decode(reader.member("index"));
    if (const auto volume = reader.optionalMember("persistentVolume")) {
        evidence.persistentVolume = ArtifactPersistentVolumeIdentity::decode(*volume);
    }
    evidence.root = ArtifactFilesystemIdentity::decode(reader.member("root"));
    if (evidence.schemaVersion < 2) {
        if (const auto payloads = reader.optionalMember("payloads")) {
            for (const auto& element : payloads->elements()) {
                evidence.files.push_back(ArtifactVerifiedFile::decode(element));
            }
        }
        evidence.treePayloadFileCount =
            reader.optionalInt64("treePayloadFileCount").value_or(static_cast<std::int64_t>(evidence.files.size()));
        evidence.treeFileCount = evidence.treePayloadFileCount;
        evidence.treeMetadataFileCount = 0;
        evidence.treeMetadataBytes = 0;
        const std::uint64_t selected = reader.optionalUInt64("selectedPayloadBytes").value_or(0);
        evidence.treeBytes = evidence.treePayloadBytes = evidence.selectedBytes = selected;
        return evidence;
    }
    for (const auto& element : reader.member("files").elements()) {
        evidence.files.push_back(ArtifactVerifiedFile::decode(element));
    }
    evidence.treeFileCount = reader.int64("treeFileCount");
    evidence.treePayloadFileCount = reader.int64("treePayloadFileCount");
    evidence.treeMetadataFileCount = reader.int64("treeMetadataFileCount");
    evidence.treeBytes = reader.uint64("treeBytes");
    evidence.treePayloadBytes = reader.uint64("treePayloadBytes");
    evidence.treeMetadataBytes = reader.uint64("treeMetadataBytes");
    evidence.selectedBytes = reader.uint64("selectedBytes");
    return evidence;
}

void to_json(nlohmann::json& json, const ArtifactPersistentVolumeIdentity& value) {
    json = nlohmann::json{{"uuid", value.uuid}};
}

void to_json(nlohmann::json& json, const ArtifactVerificationEvidence& value) {
    json = nlohmann::json{{"schemaVersion", value.schemaVersion},
                          {"model", value.model},
                          {"repository", value.repository},
                          {"treeIdentity", value.treeIdentity},
                          {"completenessAuthorityIdentity", value.completenessAuthorityIdentity},
                          {"selectedPlanIdentity", value.selectedPlanIdentity},
                          {"treeFileCount", value.treeFileCount},
                          {"treePayloadFileCount", value.treePayloadFileCount},
                          {"treeMetadataFileCount", value.treeMetadataFileCount},
                          {"treeBytes", value.treeBytes},
                          {"treePayloadBytes", value.treePayloadBytes},
                          {"treeMetadataBytes", value.treeMetadataBytes},
                          {"selectedBytes", value.selectedBytes},
                          {"index", value.index},
                          {"root", value.root},
                          {"files", value.files}};
    if (value.persistentVolume) json["persistentVolume"] = *value.persistentVolume;
}

}  // namespace corvane
