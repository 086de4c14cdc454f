// Kernel-side access to evaluated inputs as dense row-major memory: the input's own
// storage when it already is, otherwise a private copy. Also maps dtypes to kernel formats.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/quantized/KernelScalar.hpp"

namespace tensor::detail {

class DenseInput {
public:
    explicit DenseInput(const array& a);
    const void* data() const { return data_; }
    template <typename T>
    const T* as() const {
        return static_cast<const T*>(data_);
    }

private:
    std::vector<uint8_t> copy_;
    const void* data_ = nullptr;
};

// The kernel format of a float32/float16/bfloat16/uint8 dtype.
KernelScalar kernelScalarOf(Dtype dtype);

// Gives `out` fresh storage and writes float32 values converted to its dtype.
void storeFloats(const std::vector<float>& values, array& out);

// Integer index arrays as uint32 (the ops cast indices before the node).
std::vector<uint32_t> indicesOf(const array& a);

}  // namespace tensor::detail
