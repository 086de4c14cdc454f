#include "tensor/fast/FastPrimitives.hpp"

#include <optional>
#include <vector>

#include "tensor/fast/RmsNormKernel.hpp"
#include "tensor/fast/RopeKernel.hpp"
#include "tensor/kernels/Elementwise.hpp"
#include "tensor/quantized/detail/DenseInput.hpp"

namespace tensor {

void RMSNorm::eval(const std::vector<array>& inputs, array& out) {
    const array& x = inputs[0];
    const array& weight = inputs[1];
    const detail::DenseInput xData(x);
    std::optional<detail::DenseInput> weightData;
    if (weight.ndim() == 1) weightData.emplace(weight);
    out.set_data(allocator::malloc(out.nbytes()));
    const int64_t columns = x.ndim() == 0 ? 1 : x.shape(-1);
    const int64_t rows = columns == 0 ? 0 : static_cast<int64_t>(x.size()) / columns;
    if (rows == 0) return;
    rmsNormRows(xData.data(), weightData ? weightData->data() : nullptr, detail::kernelScalarOf(x.dtype()), rows,
                columns, eps_, out.data<void>());
}

void RoPE::write_parameters(ParameterWriter& w) const {
    w.i32(dims_);
    w.boolean(traditional_);
    w.f32(base_);
    w.f32(scale_);
    w.boolean(true);  // forward
}

void RoPE::eval(const std::vector<array>& inputs, array& out) {
    const array& x = inputs[0];
    const detail::DenseInput xData(x);
    std::vector<int64_t> offsets(inputs[1].size());
    kernels::copy_into(inputs[1], offsets.data(), row_major_strides(inputs[1].shape()), int64);
    std::vector<float> inverse;
    if (inputs.size() > 2) {
        std::vector<float> freqs(inputs[2].size());
        kernels::copy_into(inputs[2], freqs.data(), row_major_strides(inputs[2].shape()), float32);
        for (float f : freqs) inverse.push_back(1.0f / f);
    } else {
        inverse = ropeInverseFrequencies(base_, dims_);
    }
    RopeLayout layout;
    layout.batch = x.shape(0);
    layout.positions = x.shape(-2);
    layout.width = x.shape(-1);
    layout.heads = 1;
    for (int d = 1; d + 2 < x.ndim(); ++d) layout.heads *= x.shape(d);
    layout.dims = dims_;
    layout.traditional = traditional_;
    layout.scale = scale_;
    out.set_data(allocator::malloc(out.nbytes()));
    if (x.size() == 0) return;
    ropeRows(layout, xData.data(), detail::kernelScalarOf(x.dtype()), offsets.data(),
             static_cast<int64_t>(offsets.size()), inverse.data(), out.data<void>());
}

}  // namespace tensor
