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
#include "hub/verification-report/ArtifactVerification.hpp"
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

    // Whether the evidence may be relied on for `state`: the current layout, a pinned revision of
    // a valid hub repository, identities of 64 lower-case hex digits, consistent tree totals, at
    // least one and at most the tree's number of files, each at a canonical path, listed once,
    // one object each, with its published size; with a volume UUID in canonical lower-case form
    // every file on the root's device; the selected total and plan identity as recorded; a spot
    // check lists only non-empty payload files, a full verification exactly the whole tree. Never
    // fails: an overflowing sum gives false. Nothing proves the unverified state.
    bool isWellFormed(ArtifactVerification state) const;

    // Reads the current layout and the first one (no "schemaVersion", or below 2: files under
    // "payloads", totals from "selectedPayloadBytes"), which decodes but is never relied on.
    static ArtifactVerificationEvidence decode(const StrictReader& reader);
};

// What a caller knows about an artifact folder when it asks the verification ledger for a stored
// result: stored evidence must name the model and the repository with its revision when they are
// given, the index identity always, and the published tree identity when one is given.
struct ArtifactVerificationLookup {
    std::string rootPath;
    std::optional<ModelID> model;
    std::optional<HuggingFaceRepoRef> repository;
    ArtifactIndexIdentity index;
    std::optional<std::string> currentTreeIdentity;

    bool operator==(const ArtifactVerificationLookup&) const = default;
};

void to_json(nlohmann::json& json, const ArtifactPersistentVolumeIdentity& value);
// Always the current layout: 17 keys, "persistentVolume" only when present.
void to_json(nlohmann::json& json, const ArtifactVerificationEvidence& value);

}  // namespace corvane
