/*
 * Builds graph nodes for reductions over axes, and composes mean, softmax and part of logsumexp
 * from other operations. Overloads taking one axis or none build an axis vector and forward to the
 * vector overload. From there sum, prod, max, min, all and any share one helper that normalises
 * the axes, builds the node with reduced axes at size 1 and squeezes them unless keepdims is set.
 * An empty axis vector means that nothing is reduced, not that everything is.
 */
#include "tensor/ops/Reductions.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/OpsSupport.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/primitives/Reduction.hpp"

namespace tensor {
namespace {

// A 0-d array yields an empty list, so the axis-free overloads then follow the empty-axes path of
// the vector overloads.
std::vector<int> allAxes(const array& a) {
    std::vector<int> axes(static_cast<size_t>(a.ndim()));
    std::iota(axes.begin(), axes.end(), 0);
    return axes;
}

// Normalised sorted axes: "Invalid axis 3 for array with 2 dimensions." and
// "Duplicate axes detected in reduction.".
std::vector<int> reductionAxes(const std::vector<int>& axes, int ndim) {
    std::vector<int> result;
    // Duplicates show only after normalising: 1 and -1 on a 2-d array are both 1. Sorting puts
    // them side by side for adjacent_find, and logsumexp also needs the order for its
    // binary_search.
    for (int axis : axes) result.push_back(detail::normalize_axis(axis, ndim));
    std::sort(result.begin(), result.end());
    if (std::adjacent_find(result.begin(), result.end()) != result.end()) {
        throw std::invalid_argument("Duplicate axes detected in reduction.");
    }
    return result;
}

// Narrow integers widen so that totals do not wrap at the input width: two uint8 values of 200 sum
// to 400 in uint32.
Dtype sumDtype(Dtype d) {
    if (d == bool_ || d == int8 || d == int16 || d == int32) return int32;
    if (d == uint8 || d == uint16 || d == uint32) return uint32;
    return d;
}

// The axes index the shape directly, so they must already be normalised. Shape {2, 3, 4} with axes
// {0, 2} gives {1, 3, 1}.
Shape keptShape(const array& a, const std::vector<int>& axes) {
    Shape shape = a.shape();
    for (int axis : axes) shape[static_cast<size_t>(axis)] = 1;
    return shape;
}

// Reduce node (reduced axes kept as 1), then Squeeze unless keepdims. When all
// reduced axes already have size 1 only `shortcut` applies.
array reduction(const array& a, ReduceKind kind, const std::vector<int>& rawAxes, bool keepdims, Dtype dtype,
                const StreamOrDevice& s, bool castWhenTrivial) {
    // Resolved once so that the cast, the Reduce node and the squeeze all run on the same stream.
    const Stream stream = to_stream(s);
    const std::vector<int> axes = reductionAxes(rawAxes, a.ndim());
    // With size 1 on every reduced axis, each result comes from a single element and no Reduce
    // node is needed. castWhenTrivial then decides whether dtype is still applied or a's own dtype
    // is kept.
    const bool trivial =
        std::all_of(axes.begin(), axes.end(), [&](int axis) { return a.shape()[static_cast<size_t>(axis)] == 1; });
    array out = a;
    if (trivial) {
        if (castWhenTrivial) out = astype(a, dtype, stream);
    } else {
        out = detail::make_node<Reduce>(keptShape(a, axes), dtype, {a}, stream, kind, axes);
    }
    // squeeze throws on an axis whose size is not 1; both branches above leave size 1 on every
    // listed axis.
    return keepdims ? out : squeeze(out, axes, stream);
}

// A maximum or minimum of no elements has no value. The test covers the whole array, so shape {0,
// 3} is rejected whichever axis is reduced.
void requireNonEmpty(const array& a, const char* name, const char* verb) {
    if (a.size() == 0) {
        throw std::invalid_argument(std::string("[") + name + "] Cannot " + verb + " reduce zero size array.");
    }
}

}  // namespace

array sum(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    if (axes.empty()) return a;
    return reduction(a, ReduceKind::Sum, axes, keepdims, sumDtype(a.dtype()), s, true);
}
array sum(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return sum(a, std::vector<int>{axis}, keepdims, s);
}
array sum(const array& a, bool keepdims, StreamOrDevice s) { return sum(a, allAxes(a), keepdims, s); }

array prod(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    if (axes.empty()) return a;
    return reduction(a, ReduceKind::Prod, axes, keepdims, sumDtype(a.dtype()), s, false);
}
array prod(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return prod(a, std::vector<int>{axis}, keepdims, s);
}
array prod(const array& a, bool keepdims, StreamOrDevice s) { return prod(a, allAxes(a), keepdims, s); }

array max(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    // Runs before the empty-axes return, so a zero-size array throws even when no axis is reduced.
    requireNonEmpty(a, "max", "max");
    if (axes.empty()) return a;
    return reduction(a, ReduceKind::Max, axes, keepdims, a.dtype(), s, false);
}
array max(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return max(a, std::vector<int>{axis}, keepdims, s);
}
array max(const array& a, bool keepdims, StreamOrDevice s) { return max(a, allAxes(a), keepdims, s); }

array min(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    requireNonEmpty(a, "min", "min");
    if (axes.empty()) return a;
    return reduction(a, ReduceKind::Min, axes, keepdims, a.dtype(), s, false);
}
array min(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return min(a, std::vector<int>{axis}, keepdims, s);
}
array min(const array& a, bool keepdims, StreamOrDevice s) { return min(a, allAxes(a), keepdims, s); }

array all(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    // Without axes the result is still one truth value per element, hence the cast.
    if (axes.empty()) return astype(a, bool_, s);
    return reduction(a, ReduceKind::And, axes, keepdims, bool_, s, true);
}
array all(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return all(a, std::vector<int>{axis}, keepdims, s);
}
array all(const array& a, bool keepdims, StreamOrDevice s) { return all(a, allAxes(a), keepdims, s); }

array any(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    if (axes.empty()) return astype(a, bool_, s);
    return reduction(a, ReduceKind::Or, axes, keepdims, bool_, s, true);
}
array any(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return any(a, std::vector<int>{axis}, keepdims, s);
}
array any(const array& a, bool keepdims, StreamOrDevice s) { return any(a, allAxes(a), keepdims, s); }

array mean(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    const Dtype dtype = at_least_float(a.dtype());
    // Multiplying by 1 of the floating dtype leaves the values alone but gives integer input a
    // floating result.
    if (axes.empty()) return multiply(a, array(1, dtype), s);
    const std::vector<int> normalized = reductionAxes(axes, a.ndim());
    // A double keeps the product of long axes from overflowing an integer. Shape {2, 3, 4} with
    // axes {0, 2} gives 8, so the sum is scaled by 0.125.
    double count = 1;
    for (int axis : normalized) count *= a.shape()[static_cast<size_t>(axis)];
    return multiply(sum(a, normalized, keepdims, s), array(1.0 / count, dtype), s);
}
array mean(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return mean(a, std::vector<int>{axis}, keepdims, s);
}
array mean(const array& a, bool keepdims, StreamOrDevice s) { return mean(a, allAxes(a), keepdims, s); }

array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    if (a.size() == 0) throw std::invalid_argument("[logsumexp] Received empty array.");
    const Stream stream = to_stream(s);
    const Dtype dtype = at_least_float(a.dtype());
    array x = astype(a, dtype, stream);
    // The logarithm of a single exponential is the element itself, so only the cast remains.
    if (axes.empty()) return x;
    const std::vector<int> sorted = reductionAxes(axes, a.ndim());
    const int ndim = a.ndim();
    // The LogSumExp node takes no axis argument and is built here to reduce the last axis, so this
    // case needs no rearranging.
    if (sorted.size() == 1 && sorted[0] == ndim - 1) {
        Shape shape = a.shape();
        shape.back() = 1;
        array out = detail::make_node<LogSumExp>(shape, dtype, {x}, stream);
        return keepdims ? out : squeeze(out, sorted, stream);
    }
    // Move the reduced axes last, merge them, reduce, then restore the kept layout.
    std::vector<int> order;
    Shape kept;
    // Shape {2, 3, 4} with axes {0, 2}: kept is {3}, order is {1, 0, 2}, the transposed shape is
    // {3, 2, 4} and the merged one {3, 8}. The node gives {3, 1}, and the last reshape gives {3},
    // or {1, 3, 1} with keepdims.
    for (int i = 0; i < ndim; ++i) {
        if (!std::binary_search(sorted.begin(), sorted.end(), i)) {
            order.push_back(i);
            kept.push_back(a.shape()[static_cast<size_t>(i)]);
        }
    }
    order.insert(order.end(), sorted.begin(), sorted.end());
    array moved = transpose(x, order, stream);
    Shape merged = kept;
    // reshape can infer -1 only when the other sizes are non-zero, which the empty-array check
    // above ensures.
    merged.push_back(-1);
    moved = reshape(moved, merged, stream);
    Shape reducedShape = kept;
    reducedShape.push_back(1);
    array out = detail::make_node<LogSumExp>(reducedShape, dtype, {moved}, stream);
    return reshape(out, keepdims ? keptShape(a, sorted) : kept, stream);
}
array logsumexp(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return logsumexp(a, std::vector<int>{axis}, keepdims, s);
}
array logsumexp(const array& a, bool keepdims, StreamOrDevice s) { return logsumexp(a, allAxes(a), keepdims, s); }

array softmax(const array& a, const std::vector<int>& axes, bool precise, StreamOrDevice s) {
    // Must come first, because max in the general path throws on a zero-size array.
    if (a.size() == 0) return a;
    const Stream stream = to_stream(s);
    const Dtype dtype = at_least_float(a.dtype());
    const std::vector<int> sorted = reductionAxes(axes, a.ndim());
    if (sorted.size() == 1 && sorted[0] == a.ndim() - 1) {
        array x = astype(a, dtype, stream);
        return detail::make_node<Softmax>(x.shape(), dtype, {x}, stream, precise);
    }
    const array x = precise ? astype(a, float32, stream) : astype(a, dtype, stream);
    // After the shift the largest exponent is 0, so exp does not overflow for finite input, and
    // the shift cancels in the division. {1000, 1000} becomes {0, 0}, then {1, 1}, then {0.5,
    // 0.5}. The reduced axes are kept so that the maximum and the sum broadcast against x and e.
    const array shifted = subtract(x, max(x, sorted, true, stream), stream);
    const array e = exp(shifted, stream);
    return astype(divide(e, sum(e, sorted, true, stream), stream), dtype, stream);
}
array softmax(const array& a, int axis, bool precise, StreamOrDevice s) {
    return softmax(a, std::vector<int>{axis}, precise, s);
}
array softmax(const array& a, bool precise, StreamOrDevice s) { return softmax(a, allAxes(a), precise, s); }

}  // namespace tensor
