// Test support: the generated tiny DeepSeek V4.1 artifact (unit preset, seed 11) republished as a
// known V4.1 release, in a writable copy: the evidence names the release's publication repository
// and the index's source, tokenizer and configuration name the release's source.
#pragma once

#include <filesystem>
#include <functional>

#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "runs/contract/RunContract.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"

namespace corvane::runtimetesting {

inline constexpr const char* v41ProductRevision = "2222222222222222222222222222222222222222";

struct V41ProductArtifact {
    TemporaryFolder location{"corvane-v41-runtime-"};
    std::filesystem::path folder = std::filesystem::path(location.path()) / "v41";
    DeepSeekV41Release release = DeepSeekV41Release::all().front();
    ArtifactIndexIdentity index;

    V41ProductArtifact();

    ArtifactReference reference(const std::function<void(ArtifactVerificationEvidence&)>& edit = {}) const;
};

}  // namespace corvane::runtimetesting
