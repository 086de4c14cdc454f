/*
 * Checks and shapes the operands of matrix products before handing them to a Matmul or
 * MatmulTransposedWidened node. matmul reduces its inputs to one 2-D product or to a batch with
 * equal leading axes, and finally removes the axes it added for 1-D operands.
 * matmul_transposed_widened accepts only two matrices and does no promotion.
 */
#include <stdexcept>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/OpsSupport.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/primitives/Linalg.hpp"

namespace tensor {

array matmul(const array& x, const array& y, StreamOrDevice s) {
    if (x.ndim() == 0 || y.ndim() == 0) {
        throw std::invalid_argument("[matmul] Got 0 dimension input. Inputs must have at least one dimension.");
    }
    const Stream stream = to_stream(s);
    // After this both operands have at least two axes, which the size - 2 lookups below rely on.
    array a = x.ndim() == 1 ? expand_dims(x, 0, stream) : x;
    array b = y.ndim() == 1 ? expand_dims(y, 1, stream) : y;
    if (a.shape().back() != b.shape()[b.shape().size() - 2]) {
        throw std::invalid_argument("[matmul] Last dimension of first input with shape " + shape_text(a.shape()) +
                                    " must match second to last dimension of second input with shape " +
                                    shape_text(b.shape()) + ".");
    }
    // Used only as the output dtype; a and b reach the node with their own dtypes.
    const Dtype dtype = promote_types(a.dtype(), b.dtype());
    if (!is_floating_point(dtype)) {
        throw std::invalid_argument("[matmul] Only inexact types are supported but " + detail::dtype_text(a.dtype()) +
                                    " and " + detail::dtype_text(b.dtype()) + " were provided which results in " +
                                    detail::dtype_text(dtype) + ", which is not a floating point type.");
    }
    const int32_t M = a.shape()[a.shape().size() - 2];
    const int32_t N = b.shape().back();
    // A starting value only; each branch below replaces it.
    array out = a;
    if (b.ndim() <= 2) {
        // One matrix b serves the whole batch, so the rows of a are stacked into a single product:
        // a (8, 5, 4) and b (4, 6) become (40, 4) times (4, 6), and (40, 6) is unfolded to (8, 5,
        // 6).
        if (a.ndim() > 2) {
            const Shape leading(a.shape().begin(), a.shape().end() - 1);
            array flat = flatten(a, 0, a.ndim() - 2, stream);
            array product = detail::make_node<Matmul>(Shape{flat.shape()[0], N}, dtype, {flat, b}, stream);
            out = unflatten(product, 0, leading, stream);
        } else {
            out = detail::make_node<Matmul>(Shape{M, N}, dtype, {a, b}, stream);
        }
    } else {
        const Shape aBatch(a.shape().begin(), a.shape().end() - 2);
        const Shape bBatch(b.shape().begin(), b.shape().end() - 2);
        // Only the leading axes broadcast, so (7, 1) and (3) give (7, 3); the matrix axes are
        // appended afterwards.
        Shape batch = broadcast_shapes(aBatch, bBatch);
        Shape aShape = batch;
        aShape.push_back(M);
        aShape.push_back(a.shape().back());
        Shape bShape = batch;
        bShape.push_back(b.shape()[b.shape().size() - 2]);
        bShape.push_back(N);
        a = broadcast_to(a, aShape, stream);
        b = broadcast_to(b, bShape, stream);
        Shape outShape = batch;
        outShape.push_back(M);
        outShape.push_back(N);
        out = detail::make_node<Matmul>(outShape, dtype, {a, b}, stream);
    }
    // Tests x and y because a and b were already expanded. For two vectors, (1, 1) shrinks to (1)
    // and then to 0-D.
    if (x.ndim() == 1) out = squeeze(out, out.ndim() - 2, stream);
    if (y.ndim() == 1) out = squeeze(out, out.ndim() - 1, stream);
    return out;
}

array matmul_transposed_widened(const array& a, const array& w, StreamOrDevice s) {
    // The ndim tests come first so that shape()[1] is read only on matrices.
    if (a.ndim() != 2 || w.ndim() != 2 || a.shape()[1] != w.shape()[1]) {
        throw std::invalid_argument("[matmul_transposed_widened] Inputs must be matrices (M, K) and (N, K); got " +
                                    shape_text(a.shape()) + " and " + shape_text(w.shape()) + ".");
    }
    if (a.dtype() != float32 || !is_floating_point(w.dtype())) {
        throw std::invalid_argument(
            "[matmul_transposed_widened] The row input must be float32 and the matrix "
            "floating; got " +
            detail::dtype_text(a.dtype()) + " and " + detail::dtype_text(w.dtype()) + ".");
    }
    // w goes in uncast and untransposed; its rows become the result's columns, so (1, 64) with
    // (1000, 64) gives (1, 1000).
    return detail::make_node<MatmulTransposedWidened>(Shape{a.shape()[0], w.shape()[0]}, float32, {a, w}, to_stream(s));
}

}  // namespace tensor
