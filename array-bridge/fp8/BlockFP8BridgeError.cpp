/*
 * Builds the exception for refused block-FP8 data: the message is derived once from the structured
 * case, which is kept beside it for comparison.
 */
#include "array-bridge/fp8/BlockFP8BridgeError.hpp"

#include <type_traits>

#include "array-bridge/text/BridgeText.hpp"

namespace corvane {

// The base class is initialised before case_, so describe reads errorCase before its strings are
// moved away.
BlockFP8BridgeError::BlockFP8BridgeError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string BlockFP8BridgeError::describe(const Case& errorCase) {
    using std::to_string;
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, InvalidGeometry>) {
                return "invalid block-FP8 geometry: " + c.text;
            } else if constexpr (std::is_same_v<T, ByteCount>) {
                return c.name + " has " + to_string(c.given) + " bytes; geometry requires " + to_string(c.required);
            } else if constexpr (std::is_same_v<T, NonFiniteWeight>) {
                return "block-FP8 weight byte " + to_string(c.index) + " is non-finite E4M3FN (0x" +
                       BridgeText::hex(c.value, 2) + ")";
            } else if constexpr (std::is_same_v<T, NonFiniteScale>) {
                // Only the index varies, since 255 is the one code refused for scales; a weight
                // refusal also reports its value.
                return "block-FP8 scale byte " + to_string(c.index) + " is the non-finite E8M0 code 255";
            } else {
                // Adding an alternative without a branch stops the build here.
                static_assert(std::is_same_v<T, Activation>);
                return "invalid block-FP8 activation: " + c.text;
            }
        },
        errorCase);
}

}  // namespace corvane
