/*
 * Opens single V4 units for tests from the path of a manifest file. Each function reads the
 * manifest text under the same byte limit, takes the folder from the path and passes text, folder
 * name and folder path to the unit's own open. The layer and global openers carry the remaining
 * settings in an options struct, while the expert opener passes them as arguments. Nothing is kept
 * between calls.
 */
#include "deepseek-v4/artifacts/testing/V4UnitFileOpening.hpp"

#include <cstdint>
#include <filesystem>

#include "platform/files/WholeFile.hpp"

namespace corvane::testing_v4 {

namespace {

// 8 shifted left by 20 is 8,388,608 bytes.
constexpr std::uint64_t manifestFileByteLimit = 8u << 20;

// For "x/layers03/manifest.json" this gives "x/layers03", whose last part "layers03" becomes the
// expected unit id. A bare "manifest.json" gives an empty folder and so an empty id; pass a path
// that names the folder.
std::filesystem::path unitFolder(const std::string& manifestPath) {
    return std::filesystem::path(manifestPath).parent_path();
}

}  // namespace

std::shared_ptr<DeepSeekV4LayerArtifact> openLayerUnitFile(const std::string& manifestPath,
                                                           std::optional<std::string> sourceRepository,
                                                           std::optional<std::string> sourceRevision) {
    const std::string bytes = readWholeFile(manifestPath, FileReadCap{"layer unit manifest", manifestFileByteLimit});
    const std::filesystem::path folder = unitFolder(manifestPath);
    DeepSeekV4LayerArtifact::OpenOptions options;
    options.unitFolder = folder.string();
    options.diagnostics.validateFiniteness = true;
    // Both values are optional, and an absent one is handed on as absent rather than as an empty
    // string.
    options.indexSourceRepository = std::move(sourceRepository);
    options.indexSourceRevision = std::move(sourceRevision);
    return DeepSeekV4LayerArtifact::open(bytes, folder.filename().string(), std::move(options));
}

std::shared_ptr<DeepSeekV4GlobalArtifact> openGlobalUnitFile(const std::string& manifestPath,
                                                             const DeepSeekV4GlobalArtifact::Geometry& geometry,
                                                             std::optional<std::string> sourceRepository,
                                                             std::optional<std::string> sourceRevision) {
    const std::string bytes = readWholeFile(manifestPath, FileReadCap{"global unit manifest", manifestFileByteLimit});
    const std::filesystem::path folder = unitFolder(manifestPath);
    DeepSeekV4GlobalArtifact::OpenOptions options;
    options.unitFolder = folder.string();
    options.diagnostics.validateFiniteness = true;
    options.indexSourceRepository = std::move(sourceRepository);
    options.indexSourceRevision = std::move(sourceRevision);
    return DeepSeekV4GlobalArtifact::open(bytes, folder.filename().string(), geometry, std::move(options));
}

std::shared_ptr<const DeepSeekV4ExpertUnit> openExpertUnitFile(const std::string& manifestPath,
                                                               DeepSeekV4ExpertGeometry geometry,
                                                               const std::optional<std::string>& sourceRepository,
                                                               const std::optional<std::string>& sourceRevision) {
    const std::string bytes = readWholeFile(manifestPath, FileReadCap{"expert unit manifest", manifestFileByteLimit});
    const std::filesystem::path folder = unitFolder(manifestPath);
    // The expert unit takes a file access object in place of the options, which is why no
    // finiteness setting appears here.
    return DeepSeekV4ExpertUnit::open(bytes, folder.filename().string(), folder.string(),
                                      ModelFileAccess::defaultAccess(), geometry, sourceRepository, sourceRevision);
}

}  // namespace corvane::testing_v4
