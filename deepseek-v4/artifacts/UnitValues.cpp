/*
 * Copies the dimensions in order, narrowing each to 32 bits; an empty list gives an empty shape.
 */
#include "deepseek-v4/artifacts/UnitValues.hpp"

namespace corvane::deepseek_v4 {

tensor::Shape arrayShape(const std::vector<std::int64_t>& shape) {
    tensor::Shape out;
    for (const std::int64_t d : shape) {
        out.push_back(static_cast<std::int32_t>(d));
    }
    return out;
}

}  // namespace corvane::deepseek_v4
