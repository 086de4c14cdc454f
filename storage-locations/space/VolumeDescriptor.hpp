// One mounted volume as the destination picker lists it: where it is mounted (its identity), its
// name and type, its space and flags, and why nothing may be written to it, if so.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "storage-locations/space/FreeSpace.hpp"

namespace corvane {

struct VolumeDescriptor {
    static constexpr const char* readOnlyRefusal = "the volume is mounted read-only.";

    std::string mountPath;
    std::optional<std::string> name;
    std::optional<std::string> filesystemType;
    FreeSpace space;
    std::optional<bool> isInternal;
    std::optional<bool> isEjectable;
    std::optional<std::string> writeRefusal;

    bool isWritable() const noexcept { return !writeRefusal; }
    bool operator==(const VolumeDescriptor&) const = default;

    // "mountPath" and "space" required; the others optional.
    static VolumeDescriptor decode(const StrictReader& reader);
};

// Absent values left out.
void to_json(nlohmann::json& json, const VolumeDescriptor& value);

}  // namespace corvane
