/*
 * Gives kernels flat row-major memory for their inputs and writes float32 results back in the
 * output's dtype. A row-contiguous input is borrowed, not copied, so its array must outlive the
 * DenseInput; any other layout is packed into copy_, keeping its dtype.
 */
#include "tensor/quantized/detail/DenseInput.hpp"

#include <cstring>
#include <stdexcept>

#include "tensor/kernels/Elementwise.hpp"

namespace tensor::detail {

DenseInput::DenseInput(const array& a) {
    if (a.flags().row_contiguous) {
        data_ = a.data<void>();
        return;
    }
    copy_.resize(a.nbytes());
    kernels::copy_into(a, copy_.data(), row_major_strides(a.shape()), a.dtype());
    data_ = copy_.data();
}

KernelScalar kernelScalarOf(Dtype dtype) {
    if (dtype == float32) return KernelScalar::float32;
    if (dtype == float16) return KernelScalar::float16;
    if (dtype == bfloat16) return KernelScalar::bfloat16;
    if (dtype == uint8) return KernelScalar::uint8;
    throw std::invalid_argument("[kernel] Unsupported dtype " + std::string(dtype_name(dtype)) + ".");
}

void storeFloats(const std::vector<float>& values, array& out) {
    // Storage has to exist before out.data is taken below. It is sized from out's own shape and
    // dtype, so values must not hold more elements than out.
    out.set_data(allocator::malloc(out.nbytes()));
    storeScalars(values.data(), static_cast<int64_t>(values.size()), kernelScalarOf(out.dtype()), out.data<void>(), 0);
}

std::vector<uint32_t> indicesOf(const array& a) {
    std::vector<uint32_t> out(a.size());
    kernels::copy_into(a, out.data(), row_major_strides(a.shape()), uint32);
    return out;
}

}  // namespace tensor::detail
