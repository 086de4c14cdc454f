// Array creation: full, zeros, ones, arange, eye.
#pragma once

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// `vals` converted to `dtype` and broadcast to `shape`, in fresh dense storage.
// Fails with "[full] Negative dimensions not allowed." for negative sizes.
array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s = {});
array full(Shape shape, array vals, StreamOrDevice s = {});
array zeros(const Shape& shape, Dtype dtype = float32, StreamOrDevice s = {});
array ones(const Shape& shape, Dtype dtype = float32, StreamOrDevice s = {});
array zeros_like(const array& a, StreamOrDevice s = {});
array ones_like(const array& a, StreamOrDevice s = {});
// [start, stop) in steps of `step`.
array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, Dtype dtype, StreamOrDevice s = {});
array arange(int start, int stop, int step = 1, StreamOrDevice s = {});
array arange(int stop, StreamOrDevice s = {});
// Identity matrix n x n.
array eye(int n, Dtype dtype = float32, StreamOrDevice s = {});

}  // namespace tensor
