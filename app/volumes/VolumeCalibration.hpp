// A stored measurement of one drive's sustained read rate, identified by the volume's mount path,
// with its keyed document form ("volumeName" optional; dates in whole-second ISO-8601).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct VolumeCalibration {
    std::string volumeMountPath;
    std::optional<std::string> volumeName;
    double bytesPerSecond = 0;
    std::string busDescription;
    SystemTime measuredAt;
    double sampleSeconds = 0;

    // The calibration's identity: the mount path itself.
    const std::string& id() const noexcept { return volumeMountPath; }

    bool operator==(const VolumeCalibration&) const = default;

    // Throws StrictReadError naming the key that is missing or of the wrong type; unknown keys are ignored.
    static VolumeCalibration decode(const StrictReader& reader);
};

// Throws JSONEncodingError when a rate or a duration is not finite.
void to_json(nlohmann::json& json, const VolumeCalibration& value);
std::string volumeCalibrationText(const VolumeCalibration& value);

}  // namespace corvane
