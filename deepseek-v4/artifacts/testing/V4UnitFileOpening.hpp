// Opening a V4 layer, global or expert unit straight from its folder's manifest file: how tests
// reach a unit without an admitted artifact. The manifest is read whole (at most 8 MiB), its folder
// is the unit folder and the folder's name the expected unit id.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"

namespace corvane::testing_v4 {

// Default options but the unit folder, the source identity and finiteness validation on.
std::shared_ptr<DeepSeekV4LayerArtifact> openLayerUnitFile(const std::string& manifestPath,
                                                           std::optional<std::string> sourceRepository = std::nullopt,
                                                           std::optional<std::string> sourceRevision = std::nullopt);
std::shared_ptr<DeepSeekV4GlobalArtifact> openGlobalUnitFile(const std::string& manifestPath,
                                                             const DeepSeekV4GlobalArtifact::Geometry& geometry,
                                                             std::optional<std::string> sourceRepository = std::nullopt,
                                                             std::optional<std::string> sourceRevision = std::nullopt);
// The default (path-reopening) file access.
std::shared_ptr<const DeepSeekV4ExpertUnit> openExpertUnitFile(const std::string& manifestPath,
                                                               DeepSeekV4ExpertGeometry geometry,
                                                               const std::optional<std::string>& sourceRepository = {},
                                                               const std::optional<std::string>& sourceRevision = {});

}  // namespace corvane::testing_v4
