/*
 * Converts a drive calibration between its struct and its JSON document. Reading pulls the members
 * one at a time through a strict reader, and writing builds a JSON object that the text form then
 * serialises.
 */
#include "app/volumes/VolumeCalibration.hpp"

#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"

namespace corvane {

VolumeCalibration VolumeCalibration::decode(const StrictReader& reader) {
    VolumeCalibration value;
    value.volumeMountPath = reader.string("volumeMountPath");
    value.volumeName = reader.optionalString("volumeName");
    value.bytesPerSecond = reader.number("bytesPerSecond");
    value.busDescription = reader.string("busDescription");
    value.measuredAt = readWholeSecondDate(reader.member("measuredAt"));
    value.sampleSeconds = reader.number("sampleSeconds");
    return value;
}

void to_json(nlohmann::json& json, const VolumeCalibration& value) {
    // Every inner pair starts with a string, so the JSON library builds an object here and not an
    // array.
    json = nlohmann::json{{"volumeMountPath", value.volumeMountPath},
                          {"bytesPerSecond", value.bytesPerSecond},
                          {"busDescription", value.busDescription},
                          {"measuredAt", iso8601Text(value.measuredAt, DatePrecision::seconds)},
                          {"sampleSeconds", value.sampleSeconds}};
    // A missing name leaves the key out altogether instead of writing null.
    if (value.volumeName) json["volumeName"] = *value.volumeName;
}

std::string volumeCalibrationText(const VolumeCalibration& value) {
    // This conversion goes through to_json above, so both output forms share one layout.
    const nlohmann::json json = value;
    return jsonText(json);
}

}  // namespace corvane
