/*
 * Writes a shape as bracketed text: {2, 3} gives "[2, 3]", an empty shape "[]".
 */
#include "deepseek-v41/artifact/ArtifactErrors.hpp"

namespace corvane::v41 {

std::string shapeText(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace corvane::v41
