// RegionDescriptor: a named byte range of a source (identity, offset, length): where a tile of a
// container or a unit of a stream lies in its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "storage/containers/RegionIdentity.hpp"

namespace corvane {

struct RegionDescriptor {
    RegionIdentity identity;
    std::uint64_t offset = 0;  // byte offset in the source
    std::int64_t length = 0;   // byte count

    // "region 7#3 at 4096 +65536".
    std::string text() const;

    friend bool operator==(const RegionDescriptor&, const RegionDescriptor&) = default;
};

}  // namespace corvane

template <>
struct std::hash<corvane::RegionDescriptor> {
    std::size_t operator()(const corvane::RegionDescriptor& region) const noexcept;
};
