// Helpers for the resident sequence-state store tests: small configurations, component arrays of
// known rows, and the identity of every array a store holds.
#pragma once

#include "experts/state/ResidentSequenceStateStore.hpp"
#include "experts/state/SequenceArrays.hpp"
#include "storage/tests/sequence_state_test_support.hpp"

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace corvane::resident_test {

// Stream "a": one position and one row a record, float32 [4] and int32 [2]. Stream "b": four
// positions and two rows a record, uint8 [3].
inline SequenceStoreConfiguration twoStreams(SequenceBinding binding = {{"model", "m1"}}) {
    return SequenceStoreConfiguration(
        std::move(binding),
        {sequence_test::stream("a", 1, 1,
                               {SequenceComponent("k", "float32", {4}), SequenceComponent("v", "int32", {2})}),
         sequence_test::stream("b", 4, 2, {SequenceComponent("g", "uint8", {3})})});
}

// `rows` rows of the component, element e of row r holding first + r x rowElements + e.
inline tensor::array countingRows(const SequenceComponent& component, std::int64_t rows, std::int32_t first) {
    const tensor::Shape shape = componentRowsShape(rows, component);
    std::vector<std::int32_t> values(tensor::shape_size(shape));
    std::iota(values.begin(), values.end(), first);
    return tensor::astype(tensor::array(values.data(), shape, tensor::int32), componentArrayDtype(component));
}

// Arrays for every component of a stream.
inline std::vector<tensor::array> countingValues(const SequenceStreamDescriptor& stream, std::int64_t rows,
                                                 std::int32_t first) {
    std::vector<tensor::array> values;
    for (const auto& component : stream.geometry().components()) {
        values.push_back(countingRows(component, rows, first));
    }
    return values;
}

inline std::vector<std::uintptr_t> arrayIdentities(const std::vector<tensor::array>& arrays) {
    std::vector<std::uintptr_t> ids;
    for (const auto& array : arrays) ids.push_back(array.id());
    return ids;
}

}  // namespace corvane::resident_test
