// What one verification pass proved about one artifact folder: model, pinned repository revision,
// the published tree's identity and totals, the index identity, and every hashed file with where
// it is on disk (device, inode, size and times). Later readers re-read identities, never hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

// The volume's own UUID in canonical lower-case form.
struct ArtifactPersistentVolumeIdentity {
    std::string uuid;

    bool operator==(const ArtifactPersistentVolumeIdentity&) const = default;

    static ArtifactPersistentVolumeIdentity decode(const StrictReader& reader);
};

struct ArtifactVerificationEvidence {
    std::int64_t schemaVersion = 3;
    ModelID model;
    HuggingFaceRepoRef repository;
    std::string treeIdentity;
    std::string completenessAuthorityIdentity;
    std::string selectedPlanIdentity;
    std::int64_t treeFileCount = 0;
    std::int64_t treePayloadFileCount = 0;
    std::int64_t treeMetadataFileCount = 0;
    std::uint64_t treeBytes = 0;
    std::uint64_t treePayloadBytes = 0;
    std::uint64_t treeMetadataBytes = 0;
    std::uint64_t selectedBytes = 0;
    ArtifactIndexIdentity index;
    std::optional<ArtifactPersistentVolumeIdentity> persistentVolume;
    ArtifactFilesystemIdentity root;
    std::vector<ArtifactVerifiedFile> files;

    bool operator==(const ArtifactVerificationEvidence&) const = default;

    // Reads the current layout and the first one (no "schemaVersion", or below 2: files under
    // "payloads", totals from "selectedPayloadBytes"), which decodes but is never relied on.
    static ArtifactVerificationEvidence decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const ArtifactPersistentVolumeIdentity& value);
// Always the current layout: 17 keys, "persistentVolume" only when present.
void to_json(nlohmann::json& json, const ArtifactVerificationEvidence& value);

}  // namespace corvane
