// Walking strided operands in the row-major order of a dense output: adjacent axes
// are merged where every operand allows it, then the index space is visited in
// runs along the innermost axis.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tensor/core/Array.hpp"

namespace tensor::kernels {

// Shape plus one stride vector (in elements) per operand, with size-1 axes dropped
// and mergeable axes merged.
struct StridedLayout {
    std::vector<int64_t> shape;
    std::vector<Strides> strides;
    size_t size = 1;
};

StridedLayout collapse(const Shape& shape, const std::vector<Strides>& strides);

// Calls fn(offsets, count, position) for consecutive runs covering output positions
// [begin, end): offsets[k] is operand k's element offset at the run start, runs go
// along the innermost axis (operand k's stride there is innerStride(k)).
template <typename Fn>
void for_each_run(const StridedLayout& layout, size_t begin, size_t end, Fn&& fn) {
    if (begin >= end) return;
    const size_t operands = layout.strides.size();
    const size_t ndim = layout.shape.size();
    int64_t offsets[8] = {};
    if (ndim == 0) {
        fn(offsets, size_t{1}, begin);
        return;
    }
    int64_t indexStorage[16] = {};
    std::vector<int64_t> indexHeap;
    int64_t* index = indexStorage;
    if (ndim > 16) {
        indexHeap.assign(ndim, 0);
        index = indexHeap.data();
    }
    size_t rest = begin;
    for (size_t d = ndim; d-- > 0;) {
        const size_t extent = static_cast<size_t>(layout.shape[d]);
        index[d] = static_cast<int64_t>(rest % extent);
        rest /= extent;
        for (size_t k = 0; k < operands; ++k) offsets[k] += index[d] * layout.strides[k][d];
    }
    const int64_t inner = layout.shape[ndim - 1];
    size_t position = begin;
    while (position < end) {
        const size_t count = std::min(static_cast<size_t>(inner - index[ndim - 1]), end - position);
        fn(offsets, count, position);
        position += count;
        if (position >= end) break;
        index[ndim - 1] += static_cast<int64_t>(count);
        for (size_t k = 0; k < operands; ++k) offsets[k] += static_cast<int64_t>(count) * layout.strides[k][ndim - 1];
        for (size_t d = ndim - 1; index[d] == layout.shape[d] && d > 0; --d) {
            for (size_t k = 0; k < operands; ++k) offsets[k] -= index[d] * layout.strides[k][d];
            index[d] = 0;
            ++index[d - 1];
            for (size_t k = 0; k < operands; ++k) offsets[k] += layout.strides[k][d - 1];
        }
    }
}

inline int64_t inner_stride(const StridedLayout& layout, size_t operand) {
    return layout.shape.empty() ? 1 : layout.strides[operand].back();
}

}  // namespace tensor::kernels
