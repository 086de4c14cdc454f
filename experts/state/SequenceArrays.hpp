// Sequence-state component arrays as array-library arrays: the fixed table from a component's
// dtype name to its array dtype, the check of a stream's component arrays against its geometry,
// and the copies between an array's row-major element bytes and a new array.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"
#include "storage/sequence_state/SequenceComponent.hpp"
#include "storage/sequence_state/SequenceStreamGeometry.hpp"
#include "tensor/tensor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// "bool", "uint8", "float16", "bfloat16", "int32", "uint32", "float32", "int64" to the array
// dtype of the same name; nothing for any other name.
std::optional<tensor::Dtype> sequenceArrayDtype(std::string_view dtypeName);

// The component's array dtype, or malformed("configuration", "component <name>: dtype <dtype>
// has no MLX dtype").
tensor::Dtype componentArrayDtype(const SequenceComponent& component);

// [rows] + rowShape; refuses an extent the array library cannot hold (2^31 - 1 per axis).
tensor::Shape componentRowsShape(std::int64_t rows, const SequenceComponent& component);

// Checks one array per component, each of shape [rows] + the component's rowShape and of its
// dtype; refusals are configurationMismatch(stream, operation, ...) and malformed for a dtype
// outside the table.
void validateComponentArrays(const std::vector<tensor::array>& arrays, std::int64_t rows,
                             const SequenceStreamGeometry& geometry, const std::string& operation,
                             const std::string& stream);

// The array's elements in row-major order (evaluates it).
SequenceBytes arrayElementBytes(const tensor::array& array);

// A new array of the shape and dtype holding a copy of `bytes` (exactly its size in bytes). Bool
// elements read any non-zero byte as true.
tensor::array arrayFromElementBytes(SequenceByteView bytes, tensor::Shape shape, tensor::Dtype dtype);

}  // namespace corvane
