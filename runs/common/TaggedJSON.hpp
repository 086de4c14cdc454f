// Tagged values in JSON, one key per case whose value is an object of the payload labels
// ("_0" for an unlabelled payload, {} for none). Decoding insists on exactly one key.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/json/StrictReader.hpp"

namespace corvane {

// A tagged value whose object does not hold exactly one key; names the value's path.
class TaggedValueError : public std::runtime_error {
public:
    explicit TaggedValueError(std::string path)
        : std::runtime_error("Invalid number of keys found, expected one."), path_(std::move(path)) {}
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// The single case key of a tagged value and the reader of its payload object.
inline std::pair<std::string, StrictReader> taggedCase(const StrictReader& value) {
    auto members = value.members();  // fails unless an object
    if (members.size() != 1) throw TaggedValueError(value.path());
    auto& [key, payload] = members.front();
    payload.members();  // the payload must be an object too
    return {key, payload};
}

}  // namespace corvane
