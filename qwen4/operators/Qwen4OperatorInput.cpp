// The operatorInput refusal and the bracketed shape lists of operator messages.
#include "qwen4/operators/Qwen4OperatorInput.hpp"

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane::qwen4ops {

void refuse(std::string message) { throw Qwen4Error(Qwen4Error::OperatorInput{std::move(message)}); }

std::string shapeList(const tensor::Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace corvane::qwen4ops
