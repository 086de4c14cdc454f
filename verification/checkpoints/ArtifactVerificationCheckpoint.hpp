// The resumable state of an interrupted verification pass: which files it proved so far, under
// which circumstances (root, model, revision, tree, selection, kind), and the rule by which a
// stored checkpoint is accepted for a later pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "platform/json/DateText.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"

namespace corvane {

enum class ArtifactVerificationRequestKind { full, spotCheck };

// "full" or "spotCheck".
std::string_view rawValue(ArtifactVerificationRequestKind kind) noexcept;
std::optional<ArtifactVerificationRequestKind> requestKindFromRawValue(std::string_view text) noexcept;

struct ArtifactVerificationCheckpointKey {
    std::string rootPath;
    ModelID model;
    HuggingFaceRepoRef repository;
    std::string treeIdentity;
    std::string selectedPlanIdentity;
    ArtifactVerificationRequestKind requestKind = ArtifactVerificationRequestKind::full;

    bool operator==(const ArtifactVerificationCheckpointKey&) const = default;
};

struct ArtifactVerificationCheckpoint {
    std::int64_t schemaVersion = 1;
    std::string rootPath;
    ModelID model;
    HuggingFaceRepoRef repository;
    std::string treeIdentity;
    std::string selectedPlanIdentity;
    ArtifactVerificationRequestKind requestKind = ArtifactVerificationRequestKind::full;
    ArtifactPersistentVolumeIdentity persistentVolume;
    ArtifactFilesystemIdentity root;
    SystemTime updatedAt;
    std::vector<ArtifactVerifiedFile> files;

    bool operator==(const ArtifactVerificationCheckpoint&) const = default;

    // Version 1, the same canonical root, and model, repository, both identities and kind equal
    // exactly. Volume, root identity, time and files are the verifier's to judge.
    bool matches(const ArtifactVerificationCheckpointKey& key) const;

    // Keys sorted at every depth, "/" unescaped, the date in whole seconds.
    std::string jsonText() const;
    // Absent for anything that is not the complete JSON form (every key required).
    static std::optional<ArtifactVerificationCheckpoint> decode(std::string_view text) noexcept;
};

}  // namespace corvane
