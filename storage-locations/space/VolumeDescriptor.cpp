/*
 * Turns a volume's facts into JSON and back, reading through the strict reader and leaving out
 * each optional key that has no value.
 */
#include "storage-locations/space/VolumeDescriptor.hpp"

namespace corvane {

VolumeDescriptor VolumeDescriptor::decode(const StrictReader& reader) {
    // The values fill the struct by position, so this order must match the field declarations;
    // swapping the two flags would still compile.
    return VolumeDescriptor{reader.string("mountPath"),
                            reader.optionalString("name"),
                            reader.optionalString("filesystemType"),
                            FreeSpace::decode(reader.member("space")),
                            reader.optionalBoolean("isInternal"),
                            reader.optionalBoolean("isEjectable"),
                            reader.optionalString("writeRefusal")};
}

void to_json(nlohmann::json& json, const VolumeDescriptor& value) {
    json = nlohmann::json{{"mountPath", value.mountPath}, {"space", value.space}};
    if (value.name) json["name"] = *value.name;
    if (value.filesystemType) json["filesystemType"] = *value.filesystemType;
    // Tests presence, not truth: a stored false is still written.
    if (value.isInternal) json["isInternal"] = *value.isInternal;
    if (value.isEjectable) json["isEjectable"] = *value.isEjectable;
    if (value.writeRefusal) json["writeRefusal"] = *value.writeRefusal;
}

}  // namespace corvane
