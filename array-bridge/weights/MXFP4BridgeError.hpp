// The refusals of MXFP4 weights (4-bit E2M1 codes with one E8M0 scale per 32 values):
// element types, ranks, axis agreement, byte counts and activation shapes.
#pragma once

#include <string>

#include "array-bridge/weights/BridgeError.hpp"

namespace corvane {

struct MXFP4BridgeCases {
    struct WrongScalesDType {
        tensor::Dtype dtype = tensor::uint8;
        bool operator==(const WrongScalesDType&) const = default;
    };
};

class MXFP4BridgeError
    : public MXFP4BridgeCases,
      public BridgeError<MXFP4BridgeError, BridgeCases::WrongPackedDType, MXFP4BridgeCases::WrongScalesDType,
                         BridgeCases::WrongRank, BridgeCases::ShapeMismatch> {
public:
    using BridgeError::BridgeError;
    static MXFP4BridgeError shapeMismatch(std::string text) { return MXFP4BridgeError(ShapeMismatch{std::move(text)}); }

    // The case table.
    static std::string describeCase(const WrongPackedDType& c);
    static std::string describeCase(const WrongScalesDType& c);
};

}  // namespace corvane
