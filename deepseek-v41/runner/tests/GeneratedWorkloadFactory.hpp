// Test support: the workload factory of a generated tiny V4.1 artifact, whose release and Engram
// hash constants are its own: the release named by its index.json (source repository and
// revision), the constants read back from its generator.json.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::v41runnertest {

inline DeepSeekV41ArtifactWorkloadFactory generatedWorkloadFactory(const std::filesystem::path& folder) {
    DeepSeekV41ArtifactWorkloadFactory factory;
    factory.engramConstants = v41testing::readGeneratedEngram(folder).constants;
    const auto index = parseBoundedJSON<nlohmann::json>(v41testing::fileText(folder / "index.json"));
    const std::string repository = index.at("source_repo").get<std::string>();
    factory.knownReleases = {
        DeepSeekV41Release{"generated", repository, index.at("source_revision").get<std::string>(), repository}};
    return factory;
}

}  // namespace corvane::v41runnertest
