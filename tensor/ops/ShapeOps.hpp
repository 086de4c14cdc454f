// Shape operations: reshaping, axis moves, broadcasting, slicing, joining,
// repetition and dtype reinterpretation.
#pragma once

#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// NumPy broadcast of two shapes; fails with "[broadcast_shapes] Shapes (2,3) and
// (4,3) cannot be broadcast."
Shape broadcast_shapes(const Shape& a, const Shape& b);

// One -1 may be inferred.
array reshape(const array& a, Shape shape, StreamOrDevice s = {});
array flatten(const array& a, int start_axis, int end_axis = -1, StreamOrDevice s = {});
array flatten(const array& a, StreamOrDevice s = {});
// An evaluated array of another shape over `a`'s storage, made at once without a graph node, when
// `a` is evaluated and dense row-major; otherwise reshape(a, shape). The same values either way.
array reshaped_view(const array& a, Shape shape);
array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s = {});
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array squeeze(const array& a, int axis, StreamOrDevice s = {});
array squeeze(const array& a, StreamOrDevice s = {});
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array expand_dims(const array& a, int axis, StreamOrDevice s = {});
array transpose(const array& a, std::vector<int> axes, StreamOrDevice s = {});
array transpose(const array& a, StreamOrDevice s = {});
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s = {});
array moveaxis(const array& a, int source, int destination, StreamOrDevice s = {});
array broadcast_to(const array& a, const Shape& shape, StreamOrDevice s = {});
std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s = {});

// Strided slice with NumPy rules for start/stop/strides.
array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
array slice(const array& a, Shape start, Shape stop, StreamOrDevice s = {});
// Cut positions along `axis`: piece k is [i(k-1), ik).
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s = {});
// `num_splits` equal pieces.
std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s = {});
array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s = {});
array concatenate(std::vector<array> arrays, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, StreamOrDevice s = {});
// Each element `repeats` times along `axis` (flattened without an axis).
array repeat(const array& a, int repeats, int axis, StreamOrDevice s = {});
array repeat(const array& a, int repeats, StreamOrDevice s = {});
array tile(const array& a, std::vector<int> reps, StreamOrDevice s = {});

// Reinterprets the element bytes (logical row-major order) as `dtype`.
array view(const array& a, Dtype dtype, StreamOrDevice s = {});
// Dense row-major copy unless `a` already owns a whole dense buffer.
array contiguous(const array& a, bool allow_col_major = false, StreamOrDevice s = {});

}  // namespace tensor
