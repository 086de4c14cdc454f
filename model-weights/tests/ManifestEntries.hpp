// Test support for the unit tests: a manifest file entry with only its name, kind and bytes given.
#pragma once

#include <cstdint>
#include <string>

#include "model-weights/units/UnitManifest.hpp"

namespace corvane {

inline UnitManifestFile manifestEntry(std::string name, std::string kind, std::uint64_t bytes) {
    UnitManifestFile file;
    file.name = std::move(name);
    file.kind = std::move(kind);
    file.bytes = bytes;
    return file;
}

}  // namespace corvane
