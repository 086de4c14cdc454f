#include "storage/containers/RegionIdentity.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

std::string RegionIdentity::text() const { return std::to_string(sourceID) + "#" + std::to_string(index); }

}  // namespace corvane

namespace {

// 64-bit mix (the SplitMix64 finaliser) so that consecutive indices spread over buckets.
std::uint64_t mixBits(std::uint64_t z) noexcept {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

std::size_t std::hash<corvane::RegionIdentity>::operator()(const corvane::RegionIdentity& identity) const noexcept {
    return static_cast<std::size_t>(mixBits(identity.sourceID * 0x9E3779B97F4A7C15ULL ^ mixBits(identity.index)));
}
