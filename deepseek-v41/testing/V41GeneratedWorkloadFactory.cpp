/*
 * Starts from a default factory and replaces just its Engram constants and its known releases. The
 * Engram record is read first, so a bad generator.json is reported before index.json is opened.
 */
#include "deepseek-v41/testing/V41GeneratedWorkloadFactory.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "deepseek-v41/testing/V41GeneratedEngram.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::v41testing {

DeepSeekV41ArtifactWorkloadFactory generatedWorkloadFactory(const std::filesystem::path& folder) {
    DeepSeekV41ArtifactWorkloadFactory factory;
    factory.engramConstants = readGeneratedEngram(folder).constants;
    const auto index = parseBoundedJSON<nlohmann::json>(
        readWholeFile((folder / "index.json").string(), FileReadCap{"generated index", 8ull << 20}));
    const std::string repository = index.at("source_repo").get<std::string>();
    // Assigning replaces any default list, leaving exactly one release. The source repository
    // fills two of its fields.
    factory.knownReleases = {
        DeepSeekV41Release{"generated", repository, index.at("source_revision").get<std::string>(), repository}};
    return factory;
}

}  // namespace corvane::v41testing
