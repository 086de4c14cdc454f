/*
 * Opens a unit directly from its manifest's path and reads a global unit's rows into arrays. The
 * manifest's folder serves twice: its last component is the expected unit name and its full path
 * is the payload directory. For "/data/layers00/manifest.json" these are "layers00" and
 * "/data/layers00".
 */
#include "deepseek-v41/artifact/testing/V41UnitFileOpening.hpp"

#include <filesystem>

#include "deepseek-v41/artifact/UnitManifestDocument.hpp"
#include "platform/files/WholeFile.hpp"

namespace corvane::v41 {

namespace {

constexpr FileReadCap manifestCap{"unit manifest", maximumManifestBytes};

}  // namespace

std::shared_ptr<DeepSeekV41BlockArtifact> openBlockUnitFile(const std::string& manifestPath,
                                                            const std::optional<std::string>& expectedRepository,
                                                            const std::optional<std::string>& expectedRevision) {
    const std::string bytes = readWholeFile(manifestPath, manifestCap);
    // The path must spell out the unit's folder: a bare "manifest.json" has no parent path to take
    // the unit name from.
    const std::filesystem::path folder = std::filesystem::path(manifestPath).parent_path();
    return DeepSeekV41BlockArtifact::open(bytes, folder.filename().string(), folder.string(),
                                          ModelFileAccess::defaultAccess(), expectedRepository, expectedRevision);
}

std::shared_ptr<DeepSeekV41GlobalArtifact> openGlobalUnitFile(const std::string& manifestPath,
                                                              const std::optional<std::string>& expectedRepository,
                                                              const std::optional<std::string>& expectedRevision,
                                                              std::int64_t maximumRowsPerRead) {
    const std::string bytes = readWholeFile(manifestPath, manifestCap);
    const std::filesystem::path folder = std::filesystem::path(manifestPath).parent_path();
    return DeepSeekV41GlobalArtifact::open(bytes, folder.filename().string(), folder.string(),
                                           ModelFileAccess::defaultAccess(), expectedRepository, expectedRevision,
                                           maximumRowsPerRead);
}

tensor::array loadRowArray(const DeepSeekV41GlobalArtifact& unit, DeepSeekV41GlobalTensor tensor, std::int64_t first,
                           std::int64_t count) {
    // `array()` hands the read over to the array, so the temporary `RowBytes` can go at the end of
    // this statement without a copy of the rows.
    return unit.loadRows(tensor, first, count)->array();
}

tensor::array loadEmbeddingRow(const DeepSeekV41GlobalArtifact& unit, std::int64_t row) {
    // Copying lets the read go at once, so a row kept for long does not hold room in the
    // pipeline's arena. Row 5 is the window [5, 6).
    return unit.loadRows(DeepSeekV41GlobalTensor::embed, row, 1)->copiedArray();
}

}  // namespace corvane::v41
