/*
 * Implements shape and layout operations by checking the arguments, computing the result shape and
 * recording a node over the input. Several return the input itself when nothing would change.
 * Others are compositions: swapaxes and moveaxis build permutations for transpose, stack goes
 * through expand_dims and concatenate, and repeat and tile go through broadcast_to and reshape.
 * reshaped_view differs in that it shares an available, dense buffer at once instead of recording
 * a node. Bad arguments are reported as std::invalid_argument while the graph is being built, not
 * when it is evaluated.
 */
#include "tensor/ops/ShapeOps.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <stdexcept>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/OpsSupport.hpp"
#include "tensor/primitives/Elementwise.hpp"
#include "tensor/primitives/Shape.hpp"

namespace tensor {

using detail::make_node;
using detail::normalize_axis;

namespace {

// Normalised, duplicate-free axes, sorted.
std::vector<int> sortedAxes(const std::vector<int>& axes, int ndim, const char* op) {
    // ndim is the rank the axes refer to: the input's for squeeze, the output's for expand_dims.
    std::vector<int> result;
    for (int axis : axes) {
        const int normalized = axis < 0 ? axis + ndim : axis;
        if (normalized < 0 || normalized >= ndim) {
            throw std::invalid_argument(std::string("[") + op + "] Invalid axis " + std::to_string(axis) +
                                        " for array with " + std::to_string(ndim) + " dimensions.");
        }
        result.push_back(normalized);
    }
    // Both callers look axes up with binary_search, which needs this order; it also makes
    // duplicates adjacent.
    std::sort(result.begin(), result.end());
    if (std::adjacent_find(result.begin(), result.end()) != result.end()) {
        throw std::invalid_argument(std::string("[") + op + "] Received duplicate axes.");
    }
    return result;
}

}  // namespace

// Shapes are aligned at their last dimensions, and missing leading ones count as 1: {3, 1} with
// {2, 1, 4} gives {2, 3, 4}.
Shape broadcast_shapes(const Shape& a, const Shape& b) {
    if (a == b) return a;
    const size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (size_t i = 0; i < n; ++i) {
        // n - a.size() is the number of leading dimensions that a lacks. Testing i against it
        // first keeps the unsigned index from wrapping.
        const int32_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const int32_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
        // Size 0 follows the same rule: 0 with 1 gives 0, and 0 with 3 throws.
        if (x == y || y == 1) {
            out[i] = x;
        } else if (x == 1) {
            out[i] = y;
        } else {
            throw std::invalid_argument("[broadcast_shapes] Shapes " + shape_text(a) + " and " + shape_text(b) +
                                        " cannot be broadcast.");
        }
    }
    return out;
}

array reshape(const array& a, Shape shape, StreamOrDevice s) {
    // Keeps the -1 for the messages and for the node, while shape receives the inferred size.
    const Shape requested = shape;
    int inferred = -1;
    // Product of the explicit sizes. It stays 1 for an empty shape, so reshaping to {} needs
    // exactly one element.
    size_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (inferred >= 0) throw std::invalid_argument("[reshape] Reshape can only infer one dimension.");
            inferred = static_cast<int>(i);
        } else if (shape[i] < 0) {
            throw std::invalid_argument("[reshape] Invalid shape " + shape_text(requested) + ".");
        } else {
            known *= static_cast<size_t>(shape[i]);
        }
    }
    if (inferred >= 0) {
        // A zero among the explicit sizes would make the modulo below divide by zero, and no
        // single size could be inferred.
        if (known == 0) {
            throw std::invalid_argument("[reshape] Cannot infer the shape of an empty array");
        }
        // 12 elements into {3, -1} infer 4. Into {5, -1} the remainder is 2, so the -1 stays and
        // the next check throws.
        if (a.size() % known == 0) shape[static_cast<size_t>(inferred)] = static_cast<int32_t>(a.size() / known);
    }
    if ((inferred >= 0 && a.size() % known != 0) || (inferred < 0 && known != a.size())) {
        throw std::invalid_argument("[reshape] Cannot reshape array of size " + std::to_string(a.size()) +
                                    " into shape " + shape_text(requested) + ".");
    }
    if (shape == a.shape()) return a;
    return make_node<Reshape>(shape, a.dtype(), {a}, to_stream(s), requested);
}

array flatten(const array& a, int start_axis, int end_axis, StreamOrDevice s) {
    const int ndim = a.ndim();
    // A scalar has no axes to merge and becomes a one-element vector.
    if (ndim == 0) return reshape(a, {1}, s);
    int start = start_axis < 0 ? start_axis + ndim : start_axis;
    int end = end_axis < 0 ? end_axis + ndim : end_axis;
    // Axes out of range are clamped here, not rejected as in normalize_axis. On rank 3, start -5
    // becomes -2 and then 0, and end 7 becomes 2.
    start = std::max(start, 0);
    end = std::min(end, ndim - 1);
    if (start > end) {
        throw std::invalid_argument("[flatten] start_axis must be less than or equal to end_axis");
    }
    if (start == end) return a;
    // Shape {2, 3, 4, 5} with start 1 and end 2 keeps {2}, merges 3 and 4 into 12 and appends {5},
    // giving {2, 12, 5}.
    Shape shape(a.shape().begin(), a.shape().begin() + start);
    size_t merged = 1;
    for (int i = start; i <= end; ++i) merged *= static_cast<size_t>(a.shape()[static_cast<size_t>(i)]);
    shape.push_back(static_cast<int32_t>(merged));
    shape.insert(shape.end(), a.shape().begin() + end + 1, a.shape().end());
    return make_node<Flatten>(shape, a.dtype(), {a}, to_stream(s), start, end);
}

array flatten(const array& a, StreamOrDevice s) { return flatten(a, 0, -1, s); }

array reshaped_view(const array& a, Shape shape) {
    // The buffer can be shared only if it is computed, laid out row by row and exactly as long as
    // the array; otherwise fresh row-major strides would address the wrong elements. Everything
    // else goes to reshape, which also reports a size mismatch.
    const bool dense = a.is_available() && a.flags().row_contiguous && a.data_size() == a.size();
    if (!dense || shape_size(shape) != a.size()) return reshape(a, std::move(shape));
    // The view has no primitive to compute it later, so it must receive its buffer and its
    // available status here.
    array view(shape, a.dtype(), nullptr, {});
    view.copy_shared_buffer(a, row_major_strides(shape), ArrayFlags{}, a.size(), 0);
    // Stored last with release order: a thread that sees this status through an acquire load also
    // sees the buffer fields written before it.
    view.desc().status.store(ArrayStatus::available, std::memory_order_release);
    return view;
}

array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s) {
    const int ax = normalize_axis(axis, a.ndim(), "unflatten");
    const int32_t length = a.shape()[static_cast<size_t>(ax)];
    int inferred = -1;
    size_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (inferred >= 0) throw std::invalid_argument("[unflatten] Can only infer one dimension.");
            inferred = static_cast<int>(i);
        } else {
            known *= static_cast<size_t>(shape[i]);
        }
    }
    // The explicit sizes must multiply to the axis length or, with a -1, divide it. known == 0 is
    // tested before the modulo to avoid dividing by zero.
    if (shape.empty() || (inferred < 0 && known != static_cast<size_t>(length)) ||
        (inferred >= 0 && (known == 0 || static_cast<size_t>(length) % known != 0))) {
        throw std::invalid_argument("[unflatten] Cannot unflatten axis " + std::to_string(axis) + " with size " +
                                    std::to_string(length) + " into shape " + shape_text(shape) + ".");
    }
    const Shape requested = shape;
    // Length 12 into {3, -1} gives {3, 4}; requested still holds the -1 and is what the node
    // receives.
    if (inferred >= 0) shape[static_cast<size_t>(inferred)] = static_cast<int32_t>(static_cast<size_t>(length) / known);
    // A single entry that passed the check equals the axis length, so the shape would not change.
    if (shape.size() == 1) return a;
    // Replaces the one axis with the new sizes: {2, 12, 5} with axis 1 and {3, 4} becomes {2, 3,
    // 4, 5}.
    Shape out(a.shape().begin(), a.shape().begin() + ax);
    out.insert(out.end(), shape.begin(), shape.end());
    out.insert(out.end(), a.shape().begin() + ax + 1, a.shape().end());
    return make_node<Unflatten>(out, a.dtype(), {a}, to_stream(s), ax, requested);
}

array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
    if (axes.empty()) return a;
    const std::vector<int> sorted = sortedAxes(axes, a.ndim(), "squeeze");
    Shape shape;
    // Listed axes are dropped and must have size 1, since dropping any other size would change the
    // element count.
    for (int i = 0; i < a.ndim(); ++i) {
        if (std::binary_search(sorted.begin(), sorted.end(), i)) {
            const int32_t size = a.shape()[static_cast<size_t>(i)];
            if (size != 1) {
                throw std::invalid_argument("[squeeze] Cannot squeeze axis " + std::to_string(i) + " with size " +
                                            std::to_string(size) + " which is not equal to 1.");
            }
        } else {
            shape.push_back(a.shape()[static_cast<size_t>(i)]);
        }
    }
    return make_node<AxesPrimitive>(shape, a.dtype(), {a}, to_stream(s), AxesKind::Squeeze, sorted);
}

array squeeze(const array& a, int axis, StreamOrDevice s) { return squeeze(a, std::vector<int>{axis}, s); }

// Collects only size-1 axes, so the size check in the vector overload cannot fail. If there are
// none, the empty list returns a itself.
array squeeze(const array& a, StreamOrDevice s) {
    std::vector<int> axes;
    for (int i = 0; i < a.ndim(); ++i) {
        if (a.shape()[static_cast<size_t>(i)] == 1) axes.push_back(i);
    }
    return squeeze(a, axes, s);
}

array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
    if (axes.empty()) return a;
    // Axes name positions in the result, so -1 is the new last axis. Shape {3, 4} with axes {0,
    // -1} has outDims 4 and sorted axes {0, 3}, giving {1, 3, 4, 1}.
    const int outDims = a.ndim() + static_cast<int>(axes.size());
    const std::vector<int> sorted = sortedAxes(axes, outDims, "expand_dims");
    Shape shape;
    // Walks the input dimensions. The sorted axes hold no duplicates, so exactly a.ndim()
    // positions are left for it and it stays in range.
    size_t next = 0;
    for (int i = 0; i < outDims; ++i) {
        if (std::binary_search(sorted.begin(), sorted.end(), i)) {
            shape.push_back(1);
        } else {
            shape.push_back(a.shape()[next++]);
        }
    }
    return make_node<AxesPrimitive>(shape, a.dtype(), {a}, to_stream(s), AxesKind::ExpandDims, sorted);
}

array expand_dims(const array& a, int axis, StreamOrDevice s) { return expand_dims(a, std::vector<int>{axis}, s); }

array transpose(const array& a, std::vector<int> axes, StreamOrDevice s) {
    const int ndim = a.ndim();
    if (static_cast<int>(axes.size()) != ndim) {
        throw std::invalid_argument("[transpose] Received " + std::to_string(axes.size()) + " axes for array with " +
                                    std::to_string(ndim) + " dimensions.");
    }
    // The right count with no repeats makes axes a permutation, so no dimension is lost or used
    // twice.
    std::vector<bool> seen(static_cast<size_t>(ndim), false);
    Shape shape;
    for (int& axis : axes) {
        const int normalized = axis < 0 ? axis + ndim : axis;
        // The range tests must precede the seen lookup, which would otherwise be indexed out of
        // bounds.
        if (normalized < 0 || normalized >= ndim || seen[static_cast<size_t>(normalized)]) {
            throw std::invalid_argument("[transpose] Received invalid axes for array with " + std::to_string(ndim) +
                                        " dimensions.");
        }
        seen[static_cast<size_t>(normalized)] = true;
        // Written back into the by-value copy, so the node receives non-negative axes. Result
        // dimension i is input dimension axes[i]: {2, 3, 4} with {2, 0, 1} gives {4, 2, 3}.
        axis = normalized;
        shape.push_back(a.shape()[static_cast<size_t>(normalized)]);
    }
    return make_node<AxesPrimitive>(shape, a.dtype(), {a}, to_stream(s), AxesKind::Transpose, axes);
}

array transpose(const array& a, StreamOrDevice s) {
    std::vector<int> axes(static_cast<size_t>(a.ndim()));
    // Counting up from the back reverses the order: rank 3 gives {2, 1, 0}.
    std::iota(axes.rbegin(), axes.rend(), 0);
    return transpose(a, axes, s);
}

array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s) {
    const int x = normalize_axis(axis1, a.ndim(), "swapaxes");
    const int y = normalize_axis(axis2, a.ndim(), "swapaxes");
    std::vector<int> axes(static_cast<size_t>(a.ndim()));
    std::iota(axes.begin(), axes.end(), 0);
    // Starts from the identity permutation, so every other axis stays in place; equal axes leave
    // it unchanged.
    std::swap(axes[static_cast<size_t>(x)], axes[static_cast<size_t>(y)]);
    return transpose(a, axes, s);
}

array moveaxis(const array& a, int source, int destination, StreamOrDevice s) {
    const int from = normalize_axis(source, a.ndim(), "moveaxis");
    const int to = normalize_axis(destination, a.ndim(), "moveaxis");
    std::vector<int> axes;
    for (int i = 0; i < a.ndim(); ++i) {
        if (i != from) axes.push_back(i);
    }
    // to is the position in the final order, since from has already been left out. Rank 4 with
    // source 0 and destination 2 turns {1, 2, 3} into {1, 2, 0, 3}. At most ndim - 1 entries
    // precede it, so the insertion point is valid even for the last axis.
    axes.insert(axes.begin() + to, from);
    return transpose(a, axes, s);
}

array broadcast_to(const array& a, const Shape& shape, StreamOrDevice s) {
    if (a.shape() == shape) return a;
    const Shape broadcast = broadcast_shapes(a.shape(), shape);
    // broadcast_shapes may also stretch the target, which is not allowed here: {3} into {1} yields
    // {3}, differs from the request and throws.
    if (broadcast != shape) {
        throw std::invalid_argument("Cannot broadcast array of shape " + shape_text(a.shape()) + " into shape " +
                                    shape_text(shape) + ".");
    }
    return make_node<Broadcast>(shape, a.dtype(), {a}, to_stream(s), shape);
}

std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s) {
    // An empty shape broadcasts to whatever it meets, so it is a neutral start. The common shape
    // is known only after every input is seen, hence the second loop.
    Shape shape;
    for (const array& in : inputs) shape = broadcast_shapes(shape, in.shape());
    std::vector<array> outputs;
    for (const array& in : inputs) outputs.push_back(broadcast_to(in, shape, s));
    return outputs;
}

array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice s) {
    const size_t ndim = a.shape().size();
    if (start.size() != ndim || stop.size() != ndim || strides.size() != ndim) {
        throw std::invalid_argument("[slice] Invalid number of indices or strides for array with dimension " +
                                    std::to_string(ndim) + ".");
    }
    Shape shape(ndim);
    Shape normalizedStart(ndim);
    Shape writtenStrides(ndim);
    bool everything = true;
    for (size_t i = 0; i < ndim; ++i) {
        // 64-bit arithmetic keeps the sums below from overflowing int32_t.
        const int64_t n = a.shape()[i];
        const int64_t step = strides[i];
        if (step == 0) throw std::invalid_argument("[slice] Stride cannot be 0.");
        int64_t begin = start[i] < 0 ? start[i] + n : start[i];
        int64_t end = stop[i] < 0 ? stop[i] + n : stop[i];
        int64_t length = 0;
        if (step > 0) {
            // Bounds past the axis are clamped, not rejected. With n 10, start 2, stop -1 and step
            // 3, end is 9 and length is (9 - 2 + 2) / 3 = 3, for elements 2, 5 and 8.
            begin = std::clamp<int64_t>(begin, 0, n);
            end = std::clamp<int64_t>(end, 0, n);
            length = end > begin ? (end - begin + step - 1) / step : 0;
        } else {
            // Going down, end is exclusive, so -1 stands for just before element 0. A negative
            // stop has already had n added: with n 5, stop -1 means 4, and -6 is needed to reach
            // -1. Start 4, stop -6 and step -2 give (4 + 1 + 1) / 2 = 3, for elements 4, 2 and 0.
            begin = std::min<int64_t>(begin, n - 1);
            end = std::max<int64_t>(end, -1);
            length = begin > end ? (begin - end + (-step) - 1) / (-step) : 0;
        }
        shape[i] = static_cast<int32_t>(length);
        normalizedStart[i] = static_cast<int32_t>(begin);
        // A single element never advances, so its stride is recorded as 1 whatever step was asked
        // for.
        writtenStrides[i] = length == 1 ? 1 : static_cast<int32_t>(step);
        if (!(begin == 0 && length == n && step == 1)) everything = false;
    }
    if (everything) return a;
    return make_node<Slice>(shape, a.dtype(), {a}, to_stream(s), normalizedStart, std::move(stop), writtenStrides);
}

array slice(const array& a, Shape start, Shape stop, StreamOrDevice s) {
    return slice(a, std::move(start), std::move(stop), Shape(a.shape().size(), 1), s);
}

std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s) {
    const int ax = normalize_axis(axis, a.ndim(), "split");
    const int32_t n = a.shape()[static_cast<size_t>(ax)];
    // One Split node serves fewer than ten ascending indices strictly inside the axis. Repeats are
    // allowed: {3, 3} gives an empty middle piece. Other lists, such as those with negative
    // indices, are cut by slice.
    const bool simple = indices.size() < 10 && std::is_sorted(indices.begin(), indices.end()) &&
                        std::all_of(indices.begin(), indices.end(), [n](int32_t i) { return i > 0 && i < n; });
    std::vector<array> pieces;
    if (simple && !indices.empty()) {
        std::vector<Shape> shapes;
        int32_t begin = 0;
        // k indices make k + 1 pieces, the last ending at n: length 10 with {3, 7} gives lengths
        // 3, 4 and 3.
        for (size_t k = 0; k <= indices.size(); ++k) {
            const int32_t end = k < indices.size() ? indices[k] : n;
            Shape shape = a.shape();
            shape[static_cast<size_t>(ax)] = end - begin;
            shapes.push_back(shape);
            begin = end;
        }
        std::vector<Dtype> dtypes(shapes.size(), a.dtype());
        return array::make_arrays(std::move(shapes), dtypes, std::make_shared<Split>(to_stream(s), indices, ax), {a});
    }
    // Only the split axis changes from piece to piece; slice normalises and clamps each bound.
    // With no indices, the single slice covers everything and returns a itself.
    Shape start(a.shape().size(), 0);
    Shape stop = a.shape();
    for (size_t k = 0; k <= indices.size(); ++k) {
        stop[static_cast<size_t>(ax)] = k < indices.size() ? indices[k] : n;
        pieces.push_back(slice(a, start, stop, s));
        // Each piece starts where the previous one stopped, even when unsorted: length 10 with {7,
        // 3} gives lengths 7, 0 and 7.
        if (k < indices.size()) start[static_cast<size_t>(ax)] = indices[k];
    }
    return pieces;
}

std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s) { return split(a, indices, 0, s); }

std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s) {
    const int ax = normalize_axis(axis, a.ndim(), "split");
    const int32_t n = a.shape()[static_cast<size_t>(ax)];
    // The sign test comes first, so the modulo never sees a zero divisor.
    if (num_splits <= 0 || n % num_splits != 0) {
        throw std::invalid_argument("Array split does not result in sub arrays with equal size: attempting " +
                                    std::to_string(num_splits) + " splits along axis " + std::to_string(axis) +
                                    " for shape " + shape_text(a.shape()) + ".");
    }
    Shape indices;
    // Length 12 in 3 parts gives the cut points {4, 8}. One part gives no cut points and so a
    // single piece.
    for (int k = 1; k < num_splits; ++k) indices.push_back(k * (n / num_splits));
    return split(a, indices, ax, s);
}

std::vector<array> split(const array& a, int num_splits, StreamOrDevice s) { return split(a, num_splits, 0, s); }

array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s) {
    if (arrays.empty()) throw std::invalid_argument("[concatenate] No arrays provided for concatenation");
    if (arrays.size() == 1) return arrays[0];
    const int ndim = arrays[0].ndim();
    const int ax = normalize_axis(axis, ndim, "concatenate");
    Dtype dtype = arrays[0].dtype();
    Shape shape = arrays[0].shape();
    // Cleared because the loop adds up this axis over all the arrays, the first one included.
    shape[static_cast<size_t>(ax)] = 0;
    for (const array& a : arrays) {
        if (a.ndim() != ndim) {
            throw std::invalid_argument("[concatenate] All the input arrays must have the same number of dimensions.");
        }
        for (int i = 0; i < ndim; ++i) {
            if (i != ax && a.shape()[static_cast<size_t>(i)] != arrays[0].shape()[static_cast<size_t>(i)]) {
                std::string shapes;
                for (const array& b : arrays) shapes += shape_text(b.shape()) + ", ";
                throw std::invalid_argument(
                    "[concatenate] All the input array dimensions must match exactly except for the concatenation "
                    "axis. "
                    "However, the provided shapes are " +
                    shapes + "and the concatenation axis is " + std::to_string(axis) + ".");
            }
        }
        shape[static_cast<size_t>(ax)] += a.shape()[static_cast<size_t>(ax)];
        dtype = promote_types(dtype, a.dtype());
    }
    const Stream stream = to_stream(s);
    // The casts must wait until the loop above has promoted over every array; only then is the
    // common dtype final.
    for (array& a : arrays) a = astype(a, dtype, stream);
    return make_node<Concatenate>(shape, dtype, std::move(arrays), stream, ax);
}

array concatenate(std::vector<array> arrays, StreamOrDevice s) {
    // Flattening first lets arrays of different shapes and ranks be joined along axis 0, scalars
    // included as length 1.
    for (array& a : arrays) a = flatten(a, s);
    return concatenate(std::move(arrays), 0, s);
}

array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s) {
    if (arrays.empty()) throw std::invalid_argument("[stack] No arrays provided for stacking");
    for (const array& a : arrays) {
        if (a.shape() != arrays[0].shape()) throw std::invalid_argument("[stack] All arrays must have the same shape");
    }
    // The axis names a position in the result, which has one more dimension. Two {3, 4} arrays
    // with axis -1 give ax 2, expand to {3, 4, 1} and join to {3, 4, 2}.
    const int ax = normalize_axis(axis, arrays[0].ndim() + 1, "stack");
    std::vector<array> expanded;
    for (const array& a : arrays) expanded.push_back(expand_dims(a, ax, s));
    return concatenate(std::move(expanded), ax, s);
}

array stack(const std::vector<array>& arrays, StreamOrDevice s) { return stack(arrays, 0, s); }

array repeat(const array& a, int repeats, int axis, StreamOrDevice s) {
    const int ax = normalize_axis(axis, a.ndim(), "repeat");
    if (repeats < 0) throw std::invalid_argument("[repeat] Number of repeats cannot be negative");
    if (repeats == 0) return array(static_cast<const uint8_t*>(nullptr), Shape{0}, a.dtype());
    if (repeats == 1) return a;
    // The new axis goes right after the repeated one so that copies of an entry end up adjacent:
    // x, y becomes x, x, y, y. Shape {2, 3} repeated twice on axis 0 goes through {2, 1, 3} and
    // {2, 2, 3} to {4, 3}.
    array x = expand_dims(a, ax + 1, s);
    Shape broadcastShape = x.shape();
    broadcastShape[static_cast<size_t>(ax) + 1] = repeats;
    x = broadcast_to(x, broadcastShape, s);
    Shape finalShape = a.shape();
    finalShape[static_cast<size_t>(ax)] *= repeats;
    return reshape(x, finalShape, s);
}

array repeat(const array& a, int repeats, StreamOrDevice s) { return repeat(flatten(a, s), repeats, 0, s); }

array tile(const array& a, std::vector<int> reps, StreamOrDevice s) {
    Shape shape = a.shape();
    // The shorter of reps and shape is padded with ones at the front, so that both have equal
    // length in the loop.
    if (reps.size() < shape.size()) reps.insert(reps.begin(), shape.size() - reps.size(), 1);
    if (reps.size() > shape.size()) shape.insert(shape.begin(), reps.size() - shape.size(), 1);
    Shape expandShape;
    Shape broadcastShape;
    Shape finalShape;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (reps[i] < 0) throw std::invalid_argument("[tile] Number of repeats cannot be negative");
        // Each repeated dimension gets an extra axis in front of it, so whole blocks repeat: x, y
        // becomes x, y, x, y. Shape {3} with reps {2, 2} expands to {1, 1, 1, 3}, broadcasts to
        // {2, 1, 2, 3} and ends as {2, 6}. A count of 1 needs no extra axis.
        if (reps[i] != 1) {
            expandShape.push_back(1);
            broadcastShape.push_back(reps[i]);
        }
        expandShape.push_back(shape[i]);
        broadcastShape.push_back(shape[i]);
        finalShape.push_back(reps[i] * shape[i]);
    }
    array x = reshape(a, expandShape, s);
    x = broadcast_to(x, broadcastShape, s);
    return reshape(x, finalShape, s);
}

array view(const array& a, Dtype dtype, StreamOrDevice s) {
    if (a.dtype() == dtype) return a;
    if (!is_computable(dtype)) {
        throw std::invalid_argument("[view] Viewing as " + detail::dtype_text(dtype) + " is not supported.");
    }
    Shape shape = a.shape();
    const size_t from = a.itemsize();
    const size_t to = dtype.size;
    // Only the last axis absorbs a change of item size, keeping its byte length the same. A scalar
    // has no axis to adjust.
    if (from != to) {
        if (shape.empty()) {
            throw std::invalid_argument(
                "[view] Changing the type of a scalar is only allowed for types with the same size.");
        }
        int32_t& last = shape.back();
        if (to > from) {
            // Four one-byte items fit one four-byte item: a last axis of 8 becomes 2, while 6
            // leaves a remainder of 2 and throws.
            if ((static_cast<size_t>(last) * from) % to != 0) {
                throw std::invalid_argument(
                    "[view] When viewing as a larger dtype, the size in bytes of the last axis must be a multiple of "
                    "the "
                    "requested type size.");
            }
            last = static_cast<int32_t>(static_cast<size_t>(last) * from / to);
        } else {
            last = static_cast<int32_t>(static_cast<size_t>(last) * (from / to));
        }
    }
    return make_node<View>(shape, dtype, {a}, to_stream(s), dtype);
}

array contiguous(const array& a, bool /*allow_col_major*/, StreamOrDevice s) {
    // Recorded whatever a's current layout is; shape and dtype carry over unchanged.
    return make_node<CopyPrimitive>(a.shape(), a.dtype(), {a}, to_stream(s), CopyKind::Contiguous);
}

}  // namespace tensor
