#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"

#include <string>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane::DeepSeekV41FP8Linear {

tensor::array apply(const tensor::array& x, const BlockFP8Weights& weights, tensor::StreamOrDevice stream,
                    DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness) {
    return DeepSeekV4BlockFP8LinearReference::apply(x, weights, activationBlock, requiredScaleBlockRows,
                                                    requiredScaleBlockColumns, stream, accounting, validateFiniteness);
}

tensor::array quantizeActivation(const tensor::array& x, DeepSeekV4PhaseAccounting* accounting,
                                 bool validateFiniteness) {
    return DeepSeekV4FP8ActivationReference::roundTrip(x, activationBlock, accounting, validateFiniteness,
                                                       DeepSeekV4Compile::isFP8Enabled());
}

tensor::array dequantize(const BlockFP8Weights& weights, tensor::StreamOrDevice stream) {
    if (weights.scaleBlockRows() != requiredScaleBlockRows || weights.scaleBlockColumns() != requiredScaleBlockColumns)
        throw DeepSeekV41Error::configuration("V4.1 block-FP8 weights must use a 32x32 scale grid; got " +
                                              std::to_string(weights.scaleBlockRows()) + "x" +
                                              std::to_string(weights.scaleBlockColumns()));
    return weights.dequantized(tensor::bfloat16, stream);
}

}  // namespace corvane::DeepSeekV41FP8Linear
