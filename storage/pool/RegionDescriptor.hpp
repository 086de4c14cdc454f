// RegionDescriptor: a named byte range of a source (identity, offset, length), the unit the
// buffer pool holds in a slot and the tile reader reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "storage/pool/RegionIdentity.hpp"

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
