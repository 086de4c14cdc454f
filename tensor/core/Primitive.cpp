/*
 * By default, two primitives are equivalent when their names and exported parameter bytes match;
 * the stream takes no part in the comparison.
 */
#include "tensor/core/Primitive.hpp"

#include <string_view>

namespace tensor {

bool Primitive::is_equivalent(const Primitive& other) const {
    return std::string_view(name()) == other.name() && parameter_bytes() == other.parameter_bytes();
}

std::vector<uint8_t> Primitive::parameter_bytes() const {
    std::vector<uint8_t> bytes;
    ParameterWriter writer(bytes);
    write_parameters(writer);
    return bytes;
}

}  // namespace tensor
