// The payload files a unit's manifest lists, taken one by one under the rules every family's unit
// keeps for them: each name one safe path component, given once; each file non-empty; their byte
// total within 64 bits. Each family throws its own error with the text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model-weights/units/UnitManifest.hpp"

namespace corvane {

class UnitPayloadFiles {
public:
    // "manifest contains an unsafe or repeated file name '<name>'" for a name that breaks the rule;
    // absent when it keeps it (the name is then taken).
    std::optional<std::string> nameRefusal(const std::string& name);
    // "<name> has a zero byte length", or "manifest payload byte total exceeds UInt64.max"; absent
    // when the file keeps both (its bytes are then counted).
    std::optional<std::string> bytesRefusal(const std::string& name, std::uint64_t bytes);
    // The bytes of the files counted so far.
    std::uint64_t totalBytes() const { return total_; }

private:
    std::set<std::string> names_;
    std::uint64_t total_ = 0;
};

// One kind of payload file a unit admits, and its admission of a file at `reference` (it may throw).
struct UnitPayloadKind {
    std::string_view kind;
    std::function<void(const UnitManifestFile& file, const std::string& reference)> admit;
};

struct UnitPayloadWalk {
    // The bytes of the files taken.
    std::uint64_t totalBytes = 0;
    std::optional<std::string> refusal;
};

// Takes `files` in order, each under the name and byte rules above, named `reference(name)` and handed
// to the admission of its kind; "<name> uses unsupported payload kind '<kind>'" for a kind not in
// `kinds`. Stops at the first refusal; what an admission throws passes through.
UnitPayloadWalk admitUnitPayloadFiles(const std::vector<UnitManifestFile>& files,
                                      const std::function<std::string(const std::string& name)>& reference,
                                      const std::vector<UnitPayloadKind>& kinds);

}  // namespace corvane
