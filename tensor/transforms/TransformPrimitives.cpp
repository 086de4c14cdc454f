/*
 * Connects the graph nodes to the raw kernels. Each eval wraps its inputs in DenseInput, allocates
 * the output buffer, and passes pointers, sizes and the scalar type on. The type comes from the
 * first input alone, so inputs and output must already share it, which the functions that build
 * the nodes arrange by casting.
 */
#include "tensor/transforms/TransformPrimitives.hpp"

#include "tensor/quantized/detail/DenseInput.hpp"
#include "tensor/transforms/Conv1dKernel.hpp"
#include "tensor/transforms/HadamardKernel.hpp"

namespace tensor {

void Hadamard::eval(const std::vector<array>& inputs, array& out) {
    const array& x = inputs[0];
    const detail::DenseInput data(x);
    out.set_data(allocator::malloc(out.nbytes()));
    // All leading axes are flattened into rows: shape (2, 3, 8) becomes 6 rows of 8.
    const int64_t n = x.shape(-1);
    hadamardRows(data.data(), detail::kernelScalarOf(x.dtype()), static_cast<int64_t>(x.size()) / n, n, scale_,
                 out.data<void>());
}

void Convolution::write_parameters(ParameterWriter& w) const {
    w.i32_list({stride_});
    w.i32_list({padding_});
    // Padding is symmetric, so the same value is written for the low and the high side.
    w.i32_list({padding_});
    w.i32_list({dilation_});
    w.i32_list({1});  // input dilation
    w.i32(groups_);
    w.boolean(false);  // flip
}

void Convolution::eval(const std::vector<array>& inputs, array& out) {
    const array& x = inputs[0];
    const array& w = inputs[1];
    const detail::DenseInput xData(x), wData(w);
    Conv1dLayout layout;
    layout.batch = x.shape(0);
    layout.length = x.shape(1);
    layout.inChannels = x.shape(2);
    layout.outChannels = w.shape(0);
    layout.kernel = w.shape(1);
    layout.stride = stride_;
    layout.padding = padding_;
    layout.dilation = dilation_;
    layout.groups = groups_;
    out.set_data(allocator::malloc(out.nbytes()));
    // A batch of 0 still gets its buffer set above, but there is nothing to compute.
    if (out.size() == 0) return;
    conv1dRows(layout, xData.data(), wData.data(), detail::kernelScalarOf(x.dtype()), out.data<void>());
}

}  // namespace tensor
