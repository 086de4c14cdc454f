// The payload files a unit's manifest lists, taken one by one under the rules every family's unit
// keeps for them: each name one safe path component, given once; each file non-empty; their byte
// total within 64 bits. Each family throws its own error with the text.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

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

}  // namespace corvane
