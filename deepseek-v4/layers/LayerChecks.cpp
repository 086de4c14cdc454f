/*
 * Turns failed geometry, residual and decode-state rules into DeepSeekV4Error, with the layer
 * kind's name put into the text.
 */
#include "deepseek-v4/layers/LayerChecks.hpp"

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::v4layers {

std::int64_t checkedWidth(std::int64_t a, std::int64_t b, const char* kind, const char* label) {
    const auto value = checkedMultiply<std::int64_t>(a, b);
    if (!value) throw DeepSeekV4Error::configuration(std::string(kind) + " " + label + " overflows Int");
    return *value;
}

// The rank is tested first because the shape reads after it need three axes.
bool isResidual(const tensor::array& residual, std::int64_t multiplicity, std::int64_t hidden) {
    return residual.ndim() == 3 && residual.shape(0) >= 1 && residual.shape(1) == multiplicity &&
           residual.shape(2) == hidden && deepseekV4::isRealFloating(residual.dtype());
}

// Does not return on either path: checkCompressedDecodeState calls it after a failed test and
// relies on the throw to stop there.
void refuseCompressedDecode(const std::string& kind, const char* what, bool configuration) {
    if (configuration) throw DeepSeekV4Error::configuration("incremental " + kind + " execution " + what);
    throw DeepSeekV4Error(DeepSeekV4Error::Attention{kind + " decode state " + what});
}

}  // namespace corvane::v4layers
