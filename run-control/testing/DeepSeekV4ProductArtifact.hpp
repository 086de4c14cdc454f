// Test support: the generated tiny DeepSeek V4 artifact republished under the product's identity,
// in a writable copy: the evidence names the V4 publication, the index and the unit manifests name
// the V4 source (so the runner opens the copy), and the configuration states 4,096 positions (the
// tiny model's 512 are fewer than the memory dial's floor shape needs).
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/files/TemporaryFolder.hpp"
#include "runs/contract/RunContract.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"

namespace corvane::runtimetesting {

inline constexpr const char* v4ProductRevision = "1111111111111111111111111111111111111111";

struct V4ProductArtifact {
    TemporaryFolder location{"corvane-v4-runtime-"};
    std::filesystem::path folder = std::filesystem::path(location.path()) / "v4";
    ArtifactIndexIdentity index;

    V4ProductArtifact();

    // Replaces config.json by `edit` of its JSON and republishes its size and digest in `index`.
    void rewriteConfiguration(const std::function<void(nlohmann::json&)>& edit);

    // A reference whose authority verifies the folder as it is now, with the evidence described
    // and then changed by `edit`.
    ArtifactReference reference(const std::function<void(ArtifactVerificationEvidence&)>& edit = {}) const;
};

}  // namespace corvane::runtimetesting
