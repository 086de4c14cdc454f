/*
 * Matches folders to calibrations purely by comparing path text; nothing here touches the file
 * system, so symbolic links and dot components are not resolved.
 */
#include "app/orchestration/CalibrationLookup.hpp"

namespace corvane {

bool mountPathCovers(std::string_view mountPath, std::string_view path) {
    while (mountPath.size() > 1 && mountPath.back() == '/') mountPath.remove_suffix(1);
    if (mountPath.empty()) return false;
    // Root needs its own case: in "/mnt" the character after "/" is 'm', so the separator test
    // below would reject it.
    if (mountPath == "/") return path.starts_with('/');
    if (!path.starts_with(mountPath)) return false;
    return path.size() == mountPath.size() || path[mountPath.size()] == '/';
}

std::optional<VolumeCalibration> calibrationCovering(const std::map<std::string, VolumeCalibration>& calibrations,
                                                     std::string_view rootPath) {
    const VolumeCalibration* best = nullptr;
    for (const auto& [key, calibration] : calibrations) {
        if (!mountPathCovers(calibration.volumeMountPath, rootPath)) continue;
        // The strict comparison keeps the first match in key order when two mount paths are
        // equally long.
        if (!best || calibration.volumeMountPath.size() > best->volumeMountPath.size()) best = &calibration;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace corvane
