// The routed-expert product shared by the quantized weight records: x [tokens, in] against
// the experts chosen per token, indices [tokens, k], giving [tokens, k, out].
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

struct QuantizedStack {
    const tensor::array& packed;
    const tensor::array& scales;
    const std::optional<tensor::array>& biases;
    int groupSize;
    int bits;
    const char* mode;
    std::int64_t inFeatures;
    std::int64_t outFeatures;
};

// The caller keeps the preconditions: the weights are an expert stack, x and indices are
// rank 2 and agree on their first axis.
tensor::array gatheredQuantizedProduct(const QuantizedStack& weights, const tensor::array& x,
                                       const tensor::array& indices, bool sortedIndices, tensor::StreamOrDevice s);

}  // namespace corvane
