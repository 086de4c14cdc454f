// Test support: a copy of the generated V4.1 unit artifact under a runtime authority that verified
// it as it stands, optionally with its block manifests stating wider dense tensors (sixteen times
// the rows), so that every block is resident larger than stored, as real artifacts are.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "runs/contract/RunContract.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::v41runnertest {

struct BoundV41Artifact {
    std::filesystem::path location;
    ArtifactReference reference;
};

inline void widenDenseTensors(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path manifestPath = entry.path() / "manifest.json";
        if (!entry.path().filename().string().starts_with("layers") || !fs::exists(manifestPath)) continue;
        nlohmann::json document = nlohmann::json::parse(v41testing::fileText(manifestPath));
        for (auto& file : document["files"]) {
            if (file.contains("source_tensor") && file["kind"] == "tile-container") {
                file["rows"] = file["rows"].get<std::int64_t>() * 16;
            }
        }
        fs::remove(manifestPath);
        std::ofstream(manifestPath) << document.dump();
    }
}

// The copy in a fresh temporary location named by `tag`; the caller removes `location`.
inline BoundV41Artifact boundV41Artifact(const std::string& tag, bool wideTensors) {
    namespace fs = std::filesystem;
    BoundV41Artifact bound;
    bound.location = fs::temp_directory_path() / ("v41-bound-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(bound.location);
    testing_support::copyTestArtifact(v41testing::goodArtifact(), bound.location / "v41");
    if (wideTensors) widenDenseTensors(bound.location / "v41");
    bound.reference.root = bound.location / "v41";
    bound.reference.runtimeAuthority =
        testing_support::authorityOverTree(bound.location.string(), {"v41"}, ModelID::deepseekV41Flash);
    return bound;
}

}  // namespace corvane::v41runnertest
