// Finding the drive calibration that covers a model copy's folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/volumes/VolumeCalibration.hpp"

namespace corvane {

// Whether `path` lies on the mount `mountPath`: equal to it or below it, compared by whole path
// components ("/mnt/models" covers "/mnt/models/x", never "/mnt/modelsold/x").
bool mountPathCovers(std::string_view mountPath, std::string_view path);

// Of the calibrations whose mount path covers `rootPath`, the one with the longest mount path (the
// innermost of nested mounts); the keys of the map are not read.
std::optional<VolumeCalibration> calibrationCovering(const std::map<std::string, VolumeCalibration>& calibrations,
                                                     std::string_view rootPath);

}  // namespace corvane
