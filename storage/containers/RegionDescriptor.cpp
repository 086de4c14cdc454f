/*
 * Renders a byte range as text and hashes it from the same three members that equality compares,
 * so equal regions hash alike.
 */
#include "storage/containers/RegionDescriptor.hpp"

namespace corvane {

std::string RegionDescriptor::text() const {
    return "region " + identity.text() + " at " + std::to_string(offset) + " +" + std::to_string(length);
}

}  // namespace corvane

std::size_t std::hash<corvane::RegionDescriptor>::operator()(const corvane::RegionDescriptor& region) const noexcept {
    std::size_t seed = std::hash<corvane::RegionIdentity>{}(region.identity);
    auto combine = [&seed](std::uint64_t value) {
        seed ^= std::hash<std::uint64_t>{}(value) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
    };
    // Each step folds in the seed so far, so offset and length are not interchangeable.
    combine(region.offset);
    combine(static_cast<std::uint64_t>(region.length));
    return seed;
}
