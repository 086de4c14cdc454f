/*
 * Builds new arrays from a value, a range or the identity. The constant-filled creators all end in
 * the first full, which records a copy node, while the range creators end in the first arange,
 * which settles the length up front and records a node that carries only start, stop and step. eye
 * instead computes its values on the spot.
 */
#include "tensor/ops/Creation.hpp"

#include <cmath>
#include <stdexcept>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/OpsSupport.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/primitives/Creation.hpp"
#include "tensor/primitives/Elementwise.hpp"

namespace tensor {

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s) {
    for (int32_t dim : shape) {
        if (dim < 0) throw std::invalid_argument("[full] Negative dimensions not allowed.");
    }
    const Stream stream = to_stream(s);
    // A weakly typed value takes the requested dtype before broadcasting; others are converted by
    // the astype below.
    array value = vals.is_weak() ? detail::weak_to(vals, dtype) : vals;
    value = broadcast_to(value, shape, stream);
    value = astype(value, dtype, stream);
    return detail::make_node<CopyPrimitive>(shape, dtype, {value}, stream, CopyKind::Full);
}

array full(Shape shape, array vals, StreamOrDevice s) {
    // Read before vals is moved from in the call below.
    const Dtype dtype = vals.dtype();
    return full(std::move(shape), std::move(vals), dtype, s);
}

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(0, dtype), dtype, s); }
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(1, dtype), dtype, s); }
array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice s) {
    if (std::isnan(start) || std::isnan(stop) || std::isnan(step)) {
        throw std::invalid_argument("[arange] Cannot compute length.");
    }
    if (step == 0) throw std::invalid_argument("[arange] Step cannot be zero.");
    // Rounding up keeps a partial last step: from 0 to 1 by 0.3 gives 3.33, so 4 values, the last
    // being 0.9.
    const double length = std::ceil((stop - start) / step);
    // Checked as a double, before the cast, because converting an out-of-range value to int32_t is
    // undefined. An infinite length is rejected here too.
    if (length > static_cast<double>(INT32_MAX)) {
        throw std::invalid_argument("[arange] Maximum size exceeded.");
    }
    // A step pointing away from stop, as in 5 to 0 by 1, gives a negative length and so an empty
    // array.
    const int32_t size = length > 0 ? static_cast<int32_t>(length) : 0;
    return detail::make_node<Arange>({size}, dtype, {}, to_stream(s), start, stop, step);
}

array arange(double start, double stop, Dtype dtype, StreamOrDevice s) { return arange(start, stop, 1.0, dtype, s); }
array arange(int start, int stop, int step, StreamOrDevice s) { return arange(start, stop, step, int32, s); }
array arange(int stop, StreamOrDevice s) { return arange(0, stop, 1, s); }

array eye(int n, Dtype dtype, StreamOrDevice s) {
    if (n < 0) throw std::invalid_argument("[eye] N must be non-negative.");
    std::vector<float> values(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
    // The diagonal element of row i sits at i * n + i: for n = 3, positions 0, 4 and 8.
    for (int i = 0; i < n; ++i) values[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(i)] = 1.0f;
    (void)s;
    return array(values.data(), Shape{n, n}, dtype);
}

}  // namespace tensor
