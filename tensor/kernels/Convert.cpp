#include "tensor/kernels/Convert.hpp"

#include <stdexcept>
#include <string>

namespace tensor::kernels {
namespace {

template <typename S, typename D>
void convertRun(const void* src, int64_t srcStride, void* dst, size_t n) {
  const S* in = static_cast<const S*>(src);
  D* out = static_cast<D*>(dst);
  if (srcStride == 1) {
    for (size_t i = 0; i < n; ++i) out[i] = convert_value<D>(in[i]);
  } else if (srcStride == 0) {
    const D value = convert_value<D>(in[0]);
    for (size_t i = 0; i < n; ++i) out[i] = value;
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = convert_value<D>(in[static_cast<int64_t>(i) * srcStride]);
  }
}

template <typename S>
ConvertFunction toFunction(Dtype to) {
  return dispatch_dtype(to, [](auto d) -> ConvertFunction {
    using D = decltype(d);
    if constexpr (std::is_same_v<D, double>) {
      return nullptr;
    } else {
      return &convertRun<S, D>;
    }
  });
}

}  // namespace

ConvertFunction convert_function(Dtype from, Dtype to) {
  ConvertFunction f = dispatch_dtype(from, [to](auto s) { return toFunction<decltype(s)>(to); });
  if (f == nullptr) {
    throw std::invalid_argument(std::string("[astype] Conversion to ") + std::string(dtype_name(to)) +
                                " is not supported.");
  }
  return f;
}

}  // namespace tensor::kernels
