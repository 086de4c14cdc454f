/*
 * Reads and writes stored verification evidence, and decides whether a decoded record can support
 * a claimed verification state. Decoding only fills the fields and accepts an older layout too; it
 * does not cross-check them. The consistency rules are all in isWellFormed, so a decoded record
 * has to pass it before its totals or identities mean anything. That check works from the record
 * alone: it recomputes sums and the plan identity from the listed files and never touches the
 * disk.
 */
#include "verification/evidence/ArtifactVerificationEvidence.hpp"

#include <algorithm>
#include <unordered_set>

#include "catalog/identity/HubReferenceRules.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "platform/text/Uuid.hpp"
#include "verification/evidence/FilesystemIdentityMatch.hpp"
#include "verification/evidence/PlanIdentity.hpp"
#include "verification/index/IndexValueRules.hpp"

namespace corvane {

ArtifactPersistentVolumeIdentity ArtifactPersistentVolumeIdentity::decode(const StrictReader& reader) {
    return ArtifactPersistentVolumeIdentity{reader.string("uuid")};
}

ArtifactVerificationEvidence ArtifactVerificationEvidence::decode(const StrictReader& reader) {
    ArtifactVerificationEvidence evidence;
    // A record without a version counts as version 1 and so takes the older branch below.
    evidence.schemaVersion = reader.optionalInt64("schemaVersion").value_or(1);
    evidence.model = ModelID::decode(reader.member("model"));
    evidence.repository = HuggingFaceRepoRef::decode(reader.member("repository"));
    evidence.treeIdentity = reader.string("treeIdentity");
    // Optional so that a record lacking it still decodes; isWellFormed demands a full SHA-256 text
    // here.
    evidence.completenessAuthorityIdentity = reader.optionalString("completenessAuthorityIdentity").value_or("");
    evidence.selectedPlanIdentity = reader.string("selectedPlanIdentity");
    evidence.index = ArtifactIndexIdentity::decode(reader.member("index"));
    if (const auto volume = reader.optionalMember("persistentVolume")) {
        evidence.persistentVolume = ArtifactPersistentVolumeIdentity::decode(*volume);
    }
    evidence.root = ArtifactFilesystemIdentity::decode(reader.member("root"));
    // Older records know only payload files and one byte total, so the remaining fields are filled
    // from those. This branch returns early because the keys read after it are required.
    if (evidence.schemaVersion < 2) {
        if (const auto payloads = reader.optionalMember("payloads")) {
            for (const auto& element : payloads->elements()) {
                evidence.files.push_back(ArtifactVerifiedFile::decode(element));
            }
        }
        // The fallback is the number of files just decoded, so it has to come after the loop.
        evidence.treePayloadFileCount =
            reader.optionalInt64("treePayloadFileCount").value_or(static_cast<std::int64_t>(evidence.files.size()));
        evidence.treeFileCount = evidence.treePayloadFileCount;
        evidence.treeMetadataFileCount = 0;
        evidence.treeMetadataBytes = 0;
        const std::uint64_t selected = reader.optionalUInt64("selectedPayloadBytes").value_or(0);
        // One recorded number serves all three totals: 500 selected bytes give treeBytes,
        // treePayloadBytes and selectedBytes of 500, with metadata left at 0.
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
    // The key is left out when there is no volume identity, not written as null; decode reads it
    // as an optional member.
    if (value.persistentVolume) json["persistentVolume"] = *value.persistentVolume;
}

}  // namespace corvane

namespace corvane {

namespace {

// Parsing alone is not enough: the text must equal what the parsed value prints, so one volume has
// a single accepted spelling and texts can be compared directly.
bool isCanonicalVolumeUUID(std::string_view text) {
    const auto parsed = Uuid::parse(text);
    return parsed && parsed->lowercaseText() == text;
}

}  // namespace

// Cheap checks on single fields and tree totals come first, then one pass over the files gathers
// sums and duplicates, and the rules that depend on the state come last, using those sums.
bool ArtifactVerificationEvidence::isWellFormed(ArtifactVerification state) const {
    // Older versions decode but stop here, so totals filled in by decode are never taken as proof.
    if (schemaVersion != 3) return false;
    if (!isFortyHexCommit(repository.revision)) return false;
    if (!isValidHubRepoID(repository.repoID)) return false;
    if (!isLowercaseSHA256Text(treeIdentity) || !isLowercaseSHA256Text(completenessAuthorityIdentity) ||
        !isLowercaseSHA256Text(selectedPlanIdentity)) {
        return false;
    }
    if (treeFileCount < 1 || treePayloadFileCount < 1 || treeMetadataFileCount < 0) return false;
    // The cast cannot wrap, because the line above has already refused a count below 1.
    if (files.empty() || files.size() > static_cast<std::uint64_t>(treeFileCount)) return false;
    if (state == ArtifactVerification::unverified) return false;
    // checkedAdd gives an empty optional on overflow, which compares unequal to any number, so an
    // overflowing sum is refused as well. With 3 payload and 2 metadata files the tree count must
    // be 5.
    if (checkedAdd(treePayloadFileCount, treeMetadataFileCount) != treeFileCount) return false;
    if (checkedAdd(treePayloadBytes, treeMetadataBytes) != treeBytes) return false;
    if (persistentVolume && !isCanonicalVolumeUUID(persistentVolume->uuid)) return false;

    // The views point into the strings held by files, which this const method leaves unchanged.
    std::unordered_set<std::string_view> paths;
    std::unordered_set<ArtifactFilesystemObjectKey> objects;
    std::uint64_t selected = 0;
    std::uint64_t payloadBytes = 0;
    std::uint64_t metadataBytes = 0;
    std::int64_t payloadFiles = 0;
    std::int64_t metadataFiles = 0;
    std::vector<RepoFile> entries;
    entries.reserve(files.size());
    for (const auto& file : files) {
        if (!isCanonicalRepositoryPath(file.path)) return false;
        if (!paths.insert(file.path).second) return false;
        // Two different paths with the same device and inode are one object, such as two hard
        // links, and would count the same bytes twice.
        if (!objects.insert(ArtifactFilesystemObjectKey::of(file.filesystem)).second) return false;
        // The published size must be the size recorded on disk; the sums below use the published
        // one.
        if (file.expectedSizeBytes != file.filesystem.sizeBytes) return false;
        // Matching against a live file skips the device number when a volume UUID is recorded, so
        // that UUID has to cover each file. This ensures it by tying them all to the root's
        // device.
        if (persistentVolume && file.filesystem.device != root.device) return false;
        const auto total = checkedAdd(selected, file.expectedSizeBytes);
        if (!total) return false;
        selected = *total;
        // References to the running totals of this file's kind, so the assignments below update
        // the right pair.
        auto& bytes = file.isPayload ? payloadBytes : metadataBytes;
        auto& count = file.isPayload ? payloadFiles : metadataFiles;
        const auto kindBytes = checkedAdd(bytes, file.expectedSizeBytes);
        const auto kindCount = checkedAdd<std::int64_t>(count, 1);
        if (!kindBytes || !kindCount) return false;
        bytes = *kindBytes;
        count = *kindCount;
        // Rebuilds the published entry from the evidence, so that the plan identity can be
        // computed again from what is listed.
        entries.push_back(RepoFile{file.path, file.expectedSizeBytes, file.digest, file.isPayload});
    }
    if (selected != selectedBytes) return false;
    // Ties the recorded identity to the listed paths, sizes, digests and payload flags; changing
    // one of them changes the hash. The order of the files does not matter, since planIdentity
    // sorts them.
    if (planIdentity(entries) != selectedPlanIdentity) return false;
    // A spot check may cover part of the tree, so its sums are only bounded by the payload totals.
    // In a tree of 3 payload and 2 metadata files it may list 1 to 3 files, none of them metadata
    // or empty.
    if (state == ArtifactVerification::spotChecked) {
        if (metadataFiles != 0) return false;
        for (const auto& file : files) {
            if (!file.isPayload || file.expectedSizeBytes == 0) return false;
        }
        return payloadFiles <= treePayloadFileCount && payloadBytes <= treePayloadBytes;
    }
    // Full verification needs equality throughout: the selection's identity is the tree's own, and
    // the counts and bytes of both kinds match. In the same tree of 3 and 2 files, exactly 5 must
    // be listed.
    return selectedPlanIdentity == treeIdentity && static_cast<std::int64_t>(files.size()) == treeFileCount &&
           payloadFiles == treePayloadFileCount && metadataFiles == treeMetadataFileCount &&
           payloadBytes == treePayloadBytes && metadataBytes == treeMetadataBytes && selected == treeBytes;
}

}  // namespace corvane
