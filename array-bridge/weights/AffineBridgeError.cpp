#include "array-bridge/weights/AffineBridgeError.hpp"

#include <type_traits>

#include "array-bridge/text/BridgeText.hpp"

namespace corvane {

AffineBridgeError::AffineBridgeError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string AffineBridgeError::describe(const Case& errorCase) {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, WrongPackedDType>) {
                return "packed affine weights must be .uint32 (the little-endian reinterpretation of the "
                       "checkpoint's stream), got " +
                       BridgeText::dtype(c.dtype);
            } else if constexpr (std::is_same_v<T, WrongScaleDType>) {
                return "affine scales must be a floating-point type \u2014 .bfloat16 for this checkpoint, "
                       ".float16 or .float32 for others \u2014 got " +
                       BridgeText::dtype(c.dtype);
            } else if constexpr (std::is_same_v<T, ScaleBiasDTypeMismatch>) {
                return "scales are " + BridgeText::dtype(c.scales) + " but biases are " + BridgeText::dtype(c.biases) +
                       "; MLX emits both in one dtype";
            } else if constexpr (std::is_same_v<T, WrongRank>) {
                return BridgeText::rankMismatch(c.packed, c.scales);
            } else {
                static_assert(std::is_same_v<T, ShapeMismatch>);
                return c.text;
            }
        },
        errorCase);
}

}  // namespace corvane
