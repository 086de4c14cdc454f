// Hashes of the sequence-state description values over the same fields their equality compares,
// so that they can key unordered containers.
#pragma once

#include "storage/sequence_state/SequenceRecordRanges.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::sequence_hashing {

// Folds one value into the running seed. The old seed is shifted and added in before the exclusive
// or, so the result depends on the order of the calls, and every hash below must feed its fields
// in a fixed order. The arithmetic is unsigned and wraps without error.
inline void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class Value>
void combineValue(std::size_t& seed, const Value& value) {
    combine(seed, std::hash<Value>{}(value));
}

// Equal maps iterate in the same key order, so they give the same hash however they were filled.
// The entry count goes in first, so an empty map still changes the seed and the number of key and
// value texts that follow is part of the hash.
inline void combineMap(std::size_t& seed, const std::map<std::string, std::string>& map) {
    combine(seed, map.size());
    for (const auto& [key, value] : map) {
        combineValue(seed, key);
        combineValue(seed, value);
    }
}

}  // namespace corvane::sequence_hashing

template <>
struct std::hash<corvane::SequenceCodecIdentity> {
    std::size_t operator()(const corvane::SequenceCodecIdentity& identity) const {
        std::size_t seed = 0;
        corvane::sequence_hashing::combineValue(seed, identity.id);
        corvane::sequence_hashing::combineValue(seed, identity.version);
        corvane::sequence_hashing::combineMap(seed, identity.parameters);
        return seed;
    }
};

template <>
struct std::hash<corvane::SequencePolicyIdentity> {
    std::size_t operator()(const corvane::SequencePolicyIdentity& identity) const {
        // Starts at 1 where the codec hash starts at 0, so a codec and a policy with equal fields
        // do not begin from the same state.
        std::size_t seed = 1;
        corvane::sequence_hashing::combineValue(seed, identity.id);
        corvane::sequence_hashing::combineValue(seed, identity.version);
        corvane::sequence_hashing::combineMap(seed, identity.parameters);
        return seed;
    }
};

template <>
struct std::hash<corvane::SequenceComponent> {
    // Element and row bytes are left out because they follow from the dtype and row shape:
    // components equal in the fields used here are equal in those too.
    std::size_t operator()(const corvane::SequenceComponent& component) const {
        std::size_t seed = 0;
        corvane::sequence_hashing::combineValue(seed, component.name());
        corvane::sequence_hashing::combineValue(seed, component.dtype());
        // Sizes are mixed in shape order, so [2, 3] and [3, 2] take different paths through the
        // seed.
        for (std::int64_t size : component.rowShape()) corvane::sequence_hashing::combineValue(seed, size);
        return seed;
    }
};

template <>
struct std::hash<corvane::SequenceStreamGeometry> {
    std::size_t operator()(const corvane::SequenceStreamGeometry& geometry) const {
        std::size_t seed = 0;
        corvane::sequence_hashing::combineValue(seed, geometry.positionsPerRecord());
        corvane::sequence_hashing::combineValue(seed, geometry.rowsPerRecord());
        // Uses the component hash above. A specialization must be declared before its first use,
        // so the hashes stand in order from the inner types to the outer ones.
        for (const auto& component : geometry.components()) corvane::sequence_hashing::combineValue(seed, component);
        return seed;
    }
};

template <>
struct std::hash<corvane::SequenceStreamDescriptor> {
    std::size_t operator()(const corvane::SequenceStreamDescriptor& descriptor) const {
        std::size_t seed = 0;
        corvane::sequence_hashing::combineValue(seed, descriptor.name());
        corvane::sequence_hashing::combineValue(seed, descriptor.geometry());
        corvane::sequence_hashing::combineValue(seed, descriptor.codec());
        corvane::sequence_hashing::combineValue(seed, descriptor.policy());
        return seed;
    }
};

template <>
struct std::hash<corvane::SequenceStoreConfiguration> {
    std::size_t operator()(const corvane::SequenceStoreConfiguration& configuration) const {
        std::size_t seed = 0;
        corvane::sequence_hashing::combineMap(seed, configuration.binding());
        // Stream order counts: the same streams listed in another order are expected to hash
        // differently.
        for (const auto& stream : configuration.streams()) corvane::sequence_hashing::combineValue(seed, stream);
        return seed;
    }
};

// Hashes the bounds of each range in sequence; a value with no ranges hashes to 0.
template <>
struct std::hash<corvane::SequenceRecordRanges> {
    std::size_t operator()(const corvane::SequenceRecordRanges& ranges) const {
        std::size_t seed = 0;
        for (const auto& range : ranges.ranges()) {
            corvane::sequence_hashing::combineValue(seed, range.lower);
            corvane::sequence_hashing::combineValue(seed, range.upper);
        }
        return seed;
    }
};
