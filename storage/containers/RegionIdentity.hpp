// RegionIdentity: the name of one byte region (which source, which region of it), so that the
// regions of different sources stay apart.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

struct RegionIdentity {
    std::uint64_t sourceID = 0;  // which source (file, container or stream); chosen by the caller
    std::uint64_t index = 0;     // which region of that source

    // "sourceID#index", such as "7#3".
    std::string text() const;

    friend bool operator==(const RegionIdentity&, const RegionIdentity&) = default;
    friend auto operator<=>(const RegionIdentity&, const RegionIdentity&) = default;  // sourceID, then index
};

// JSON keys "sourceID" and "index" (the storage core's encoder writes them in snake_case).
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RegionIdentity, sourceID, index)

}  // namespace corvane

template <>
struct std::hash<corvane::RegionIdentity> {
    std::size_t operator()(const corvane::RegionIdentity& identity) const noexcept;
};
