#include "array-bridge/weights/MXFP4BridgeError.hpp"

#include <type_traits>

#include "array-bridge/text/BridgeText.hpp"

namespace corvane {

MXFP4BridgeError::MXFP4BridgeError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string MXFP4BridgeError::describe(const Case& errorCase) {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, WrongPackedDType>) {
                return "packed MXFP4 weights must be .uint32 (the little-endian reinterpretation of the "
                       "checkpoint's uint8 stream), got " +
                       BridgeText::dtype(c.dtype);
            } else if constexpr (std::is_same_v<T, WrongScalesDType>) {
                return "MXFP4 e8m0 scales must be .uint8, got " + BridgeText::dtype(c.dtype);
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
