// Test support: the shared tiny V4 artifact made runnable under a runtime authority. A copy (each
// file its own) gets
// the checkpoint's "config.json" and "tokenizer.json" and a license, an "index.json" that binds them
// (size, SHA-256, source repository and a 40-digit revision, which the unit manifests then carry
// too), and evidence of the folder as it then stands for DeepSeek V4 Flash. Hooks change the files
// after the identities were recorded, and the evidence before the authority is made.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runs/contract/RunContract.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane::v4runnertest {

struct BoundArtifactEdits {
    // The folder with index.json (as JSON, written after this) and the runtime documents written.
    std::function<void(const std::filesystem::path& folder, nlohmann::ordered_json& index)> files;
    std::function<void(ArtifactVerificationEvidence& evidence)> evidence;
};

struct BoundV4Artifact {
    std::filesystem::path location;
    std::filesystem::path folder;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority;

    ArtifactReference reference() const { return {folder, nullptr, authority, {}}; }
};

inline const std::string boundRevision = "0123456789abcdef0123456789abcdef01234567";

// The bound copy in `<location>/v4` (the location is created and emptied first).
BoundV4Artifact makeBoundV4Artifact(const std::filesystem::path& location, const BoundArtifactEdits& edits = {});

// The "index.json" identity entry of a file: name, size and SHA-256 of its bytes, and the source.
nlohmann::ordered_json identityEntry(const std::filesystem::path& file, const std::string& name);

}  // namespace corvane::v4runnertest
