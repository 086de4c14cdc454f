// Hash maps keyed by byte strings that can be looked up with a string_view, so that pieces of a
// longer text are found without copying them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

struct ByteStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const noexcept { return std::hash<std::string_view>{}(bytes); }
};

template <typename Value>
using ByteStringMap = std::unordered_map<std::string, Value, ByteStringHash, std::equal_to<>>;

}  // namespace corvane
