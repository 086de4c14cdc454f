// What a model folder holds according to its "manifest.json": the layout it claims, every
// file it names with presence and size, the bytes present, and the folder's volume facts.
#pragma once

#include "storage/environment/StorageInfo.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

enum class ArtifactLayoutKind { tinyContainerSet, fullArtifactBundle, unrecognized };

std::string rawValue(ArtifactLayoutKind kind);
// Throws std::invalid_argument for any other text.
ArtifactLayoutKind artifactLayoutKindFromRaw(const std::string& raw);

struct ArtifactFileStatus {
    std::string relativePath;
    bool exists = false;
    std::optional<std::uint64_t> sizeBytes;

    bool operator==(const ArtifactFileStatus&) const = default;
};

struct ModelLocationReport {
    std::string directoryPath;
    std::optional<ArtifactLayoutKind> layout;
    std::optional<std::string> manifestProblem;
    std::vector<ArtifactFileStatus> files;
    std::uint64_t presentBytes = 0;
    std::optional<bool> builderReportsComplete;
    StorageInfo storage;

    bool operator==(const ModelLocationReport&) const = default;

    bool isComplete() const;
    std::vector<std::string> missingFiles() const;
    std::optional<std::int64_t> availableBytes() const;
    std::vector<std::string> renderText() const;
};

void to_json(nlohmann::json& json, const ArtifactFileStatus& status);
void from_json(const nlohmann::json& json, ArtifactFileStatus& status);
void to_json(nlohmann::json& json, const ModelLocationReport& report);
void from_json(const nlohmann::json& json, ModelLocationReport& report);

}  // namespace corvane
