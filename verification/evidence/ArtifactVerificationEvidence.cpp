#include "verification/evidence/ArtifactVerificationEvidence.hpp"

namespace corvane {

ArtifactFilesystemIdentity ArtifactFilesystemIdentity::decode(const StrictReader& reader) {
    ArtifactFilesystemIdentity identity;
    identity.device = reader.uint64("device");
    identity.inode = reader.uint64("inode");
    identity.sizeBytes = reader.uint64("sizeBytes");
    identity.modificationSeconds = reader.int64("modificationSeconds");
    identity.modificationNanoseconds = reader.int64("modificationNanoseconds");
    identity.statusChangeSeconds = reader.int64("statusChangeSeconds");
    identity.statusChangeNanoseconds = reader.int64("statusChangeNanoseconds");
    return identity;
}

ArtifactPersistentVolumeIdentity ArtifactPersistentVolumeIdentity::decode(const StrictReader& reader) {
    return ArtifactPersistentVolumeIdentity{reader.string("uuid")};
}

ArtifactVerifiedFile ArtifactVerifiedFile::decode(const StrictReader& reader) {
    ArtifactVerifiedFile file;
    file.path = reader.string("path");
    file.expectedSizeBytes = reader.uint64("expectedSizeBytes");
    file.digest = FileDigest::decode(reader.member("digest"));
    file.isPayload = reader.optionalBoolean("isPayload").value_or(true);
    file.filesystem = ArtifactFilesystemIdentity::decode(reader.member("filesystem"));
    return file;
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

void to_json(nlohmann::json& json, const ArtifactFilesystemIdentity& value) {
    json = nlohmann::json{{"device", value.device},
                          {"inode", value.inode},
                          {"sizeBytes", value.sizeBytes},
                          {"modificationSeconds", value.modificationSeconds},
                          {"modificationNanoseconds", value.modificationNanoseconds},
                          {"statusChangeSeconds", value.statusChangeSeconds},
                          {"statusChangeNanoseconds", value.statusChangeNanoseconds}};
}

void to_json(nlohmann::json& json, const ArtifactPersistentVolumeIdentity& value) {
    json = nlohmann::json{{"uuid", value.uuid}};
}

void to_json(nlohmann::json& json, const ArtifactVerifiedFile& value) {
    json = nlohmann::json{{"path", value.path},
                          {"expectedSizeBytes", value.expectedSizeBytes},
                          {"digest", value.digest},
                          {"isPayload", value.isPayload},
                          {"filesystem", value.filesystem}};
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
