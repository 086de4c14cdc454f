// Indexing: take and take_along_axis. Negative indices count from the end once;
// indices outside [-n, n) fail the evaluation.
#pragma once

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// a.shape[:axis] + indices.shape + a.shape[axis+1:]; reads only the indexed slices.
array take(const array& a, const array& indices, int axis, StreamOrDevice s = {});
// From the flattened array.
array take(const array& a, const array& indices, StreamOrDevice s = {});
// a and indices broadcast on every axis but `axis`.
array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s = {});

}  // namespace tensor
