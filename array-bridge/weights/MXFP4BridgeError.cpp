/*
 * Words the two element-type refusals, each naming the required type before the one received; a
 * shape mismatch instead arrives with its text already built by the caller.
 */
#include "array-bridge/weights/MXFP4BridgeError.hpp"

#include "array-bridge/text/BridgeText.hpp"

namespace corvane {

std::string MXFP4BridgeError::describeCase(const WrongPackedDType& c) {
    return "packed MXFP4 weights must be .uint32 (the little-endian reinterpretation of the "
           "checkpoint's uint8 stream), got " +
           BridgeText::dtype(c.dtype);
}

std::string MXFP4BridgeError::describeCase(const WrongScalesDType& c) {
    return "MXFP4 e8m0 scales must be .uint8, got " + BridgeText::dtype(c.dtype);
}

}  // namespace corvane
