// The length of one payload file of a unit against its manifest entry's, the file opened through
// the unit's file access and closed again before the call returns.
#pragma once

#include <optional>
#include <string>

#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/UnitManifest.hpp"

namespace corvane {

// "<name> is <length> bytes; manifest says <bytes>" when the file at `path` is not the entry's
// length; absent when it is. The opener's and fstat's errors pass through.
std::optional<std::string> payloadLengthRefusal(const ModelFileAccess& access, const std::string& path,
                                                const UnitManifestFile& file);

}  // namespace corvane
