// How the V4.1 units touch their payload files: a descriptor opened through the unit's file access
// and closed when it goes out of scope, and the file's length from fstat.
#pragma once

#include <cstdint>
#include <string>

#include "model-weights/ModelFileAccess.hpp"

namespace corvane::v41 {

class UnitFile {
public:
    // Opens `reference` through the access; the opener's errors pass through.
    UnitFile(const ModelFileAccess& access, const std::string& reference);
    ~UnitFile();
    UnitFile(const UnitFile&) = delete;
    UnitFile& operator=(const UnitFile&) = delete;

    int descriptor() const noexcept { return descriptor_; }
    const std::string& reference() const noexcept { return reference_; }
    // The length fstat reports: StorageCoreError (posix, "fstat") when it fails, the artifact case
    // "<reference> has a negative file length" for a negative one.
    std::uint64_t length() const;

private:
    int descriptor_ = -1;
    std::string reference_;
};

// The same length rule for any descriptor.
std::uint64_t descriptorLength(int descriptor, const std::string& reference);

}  // namespace corvane::v41
