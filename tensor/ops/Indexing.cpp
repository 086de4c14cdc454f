/*
 * Reads elements at integer positions by building Gather and GatherAxis nodes. Bad dtypes, bad
 * axes and reads from an empty axis are rejected before a node is made, while the index values
 * themselves are not looked at here. take gathers one slice per index and then moves the index
 * axes into place; take_along_axis instead broadcasts both arrays and pairs them position by
 * position.
 */
#include "tensor/ops/Indexing.hpp"

#include <numeric>
#include <stdexcept>

#include "tensor/ops/OpsSupport.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/primitives/Indexing.hpp"

namespace tensor {
namespace {

void checkIndexDtype(const array& indices, const char* op) {
    if (indices.dtype() == bool_) throw std::invalid_argument("[Gather] Boolean indices not supported.");
    if (!is_integral(indices.dtype())) {
        throw std::invalid_argument(std::string("[") + op +
                                    "] Got indices with invalid dtype. Indices must be integral.");
    }
}

}  // namespace

array take(const array& a, const array& indices, int axis, StreamOrDevice s) {
    checkIndexDtype(indices, "gather");
    const int ax = detail::normalize_axis(axis, a.ndim(), "take");
    const Stream stream = to_stream(s);
    // An empty axis has no valid index, but an empty index array asks for nothing and is let
    // through.
    if (a.shape()[static_cast<size_t>(ax)] == 0 && indices.size() != 0) {
        throw std::invalid_argument("[take] Cannot do a non-empty take from an empty axis.");
    }
    Shape sliceSizes = a.shape();
    // For a of shape (2, 5, 3), axis 1 and indices (4), a slice is (2, 1, 3) and the gathered
    // shape (4, 2, 1, 3).
    sliceSizes[static_cast<size_t>(ax)] = 1;
    Shape gatherShape = indices.shape();
    gatherShape.insert(gatherShape.end(), sliceSizes.begin(), sliceSizes.end());
    array out =
        detail::make_node<Gather>(gatherShape, a.dtype(), {a, indices}, stream, std::vector<int>{ax}, sliceSizes);
    const int indexDims = indices.ndim();
    // The index axes come out first and belong where axis was. In the example the order is 1, 0,
    // 2, 3, giving (2, 4, 1, 3); the squeeze at position 2 then leaves (2, 4, 3).
    if (ax != 0) {
        std::vector<int> order(static_cast<size_t>(out.ndim()));
        std::iota(order.begin(), order.begin() + ax, indexDims);
        std::iota(order.begin() + ax, order.begin() + ax + indexDims, 0);
        std::iota(order.begin() + ax + indexDims, order.end(), indexDims + ax);
        out = transpose(out, order, stream);
    }
    return squeeze(out, ax + indexDims, stream);
}

// The result has the shape of indices, as the flattened array has no other axes.
array take(const array& a, const array& indices, StreamOrDevice s) { return take(flatten(a, s), indices, 0, s); }

array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s) {
    if (indices.ndim() != a.ndim()) {
        throw std::invalid_argument("[take_along_axis] Indices of dimension " + std::to_string(indices.ndim()) +
                                    " does not match array of dimension " + std::to_string(a.ndim()) + ".");
    }
    checkIndexDtype(indices, "take_along_axis");
    const int ax = detail::normalize_axis(axis, a.ndim(), "take_along_axis");
    const Stream stream = to_stream(s);
    Shape sourceShape = a.shape();
    Shape indexShape = indices.shape();
    // Setting the indexed axis to 1 on both sides keeps its two lengths out of the broadcast. With
    // a (1, 5), indices (3, 2) and axis 1, common is (3, 1), the source becomes (3, 5), and the
    // indices and result are (3, 2).
    sourceShape[static_cast<size_t>(ax)] = 1;
    indexShape[static_cast<size_t>(ax)] = 1;
    Shape common = broadcast_shapes(sourceShape, indexShape);
    Shape sourceTarget = common;
    sourceTarget[static_cast<size_t>(ax)] = a.shape()[static_cast<size_t>(ax)];
    Shape indexTarget = common;
    indexTarget[static_cast<size_t>(ax)] = indices.shape()[static_cast<size_t>(ax)];
    if (a.shape()[static_cast<size_t>(ax)] == 0 && indices.size() != 0) {
        throw std::invalid_argument("[take_along_axis] Cannot do a non-empty take from an empty axis.");
    }
    const array source = broadcast_to(a, sourceTarget, stream);
    const array idx = broadcast_to(indices, indexTarget, stream);
    return detail::make_node<GatherAxis>(indexTarget, a.dtype(), {source, idx}, stream, ax);
}

}  // namespace tensor
