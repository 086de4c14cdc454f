/*
 * Builds the merged shape and strides that for_each_run walks; merging changes the axes but never
 * the element count, which is taken from the full shape.
 */
#include "tensor/kernels/Strided.hpp"

namespace tensor::kernels {

StridedLayout collapse(const Shape& shape, const std::vector<Strides>& strides) {
    StridedLayout layout;
    // Each list is sized once: the layout is made for every kernel call.
    layout.shape.reserve(shape.size());
    layout.strides.resize(strides.size());
    for (Strides& s : layout.strides) s.reserve(shape.size());
    layout.size = 1;
    for (int32_t dim : shape) layout.size *= static_cast<size_t>(dim);
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1) continue;
        if (!layout.shape.empty()) {
            const int64_t last = layout.shape.back();
            bool mergeable = true;
            for (size_t k = 0; k < strides.size(); ++k) {
                // Two axes merge when one outer step equals a full pass over the inner axis in
                // every operand: shape {2, 3} with strides {3, 1} gives 3 == 1 * 3, so it becomes
                // {6} with stride 1.
                if (layout.strides[k].back() != strides[k][d] * shape[d]) {
                    mergeable = false;
                    break;
                }
            }
            if (mergeable) {
                layout.shape.back() = last * shape[d];
                for (size_t k = 0; k < strides.size(); ++k) layout.strides[k].back() = strides[k][d];
                continue;
            }
        }
        layout.shape.push_back(shape[d]);
        for (size_t k = 0; k < strides.size(); ++k) layout.strides[k].push_back(strides[k][d]);
    }
    // An empty output becomes a single axis of extent 0, so each operand still has a last stride
    // to read.
    if (layout.size == 0) {
        layout.shape = {0};
        for (auto& s : layout.strides) s = {1};
    }
    return layout;
}

}  // namespace tensor::kernels
