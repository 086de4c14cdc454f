/*
 * Words the refusals that belong to affine weights alone. BridgeError::describe picks these
 * overloads while the exception's base is still being constructed, which is why they are static
 * and work only from the case passed in; rank and shape refusals fall through to describeShared.
 */
#include "array-bridge/weights/AffineBridgeError.hpp"

#include "array-bridge/text/BridgeText.hpp"

namespace corvane {

std::string AffineBridgeError::describeCase(const WrongPackedDType& c) {
    return "packed affine weights must be .uint32 (the little-endian reinterpretation of the "
           "checkpoint's stream), got " +
           BridgeText::dtype(c.dtype);
}

std::string AffineBridgeError::describeCase(const WrongScaleDType& c) {
    return "affine scales must be a floating-point type \u2014 .bfloat16 for this checkpoint, "
           ".float16 or .float32 for others \u2014 got " +
           BridgeText::dtype(c.dtype);
}

std::string AffineBridgeError::describeCase(const ScaleBiasDTypeMismatch& c) {
    return "scales are " + BridgeText::dtype(c.scales) + " but biases are " + BridgeText::dtype(c.biases) +
           "; MLX emits both in one dtype";
}

}  // namespace corvane
