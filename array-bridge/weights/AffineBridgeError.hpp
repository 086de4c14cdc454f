// The refusals of affine quantized weights: element types, ranks and the agreement of
// every axis with what the array library's affine kernels accept.
#pragma once

#include <string>

#include "array-bridge/weights/BridgeError.hpp"

namespace corvane {

struct AffineBridgeCases {
    struct WrongScaleDType {
        tensor::Dtype dtype = tensor::float32;
        bool operator==(const WrongScaleDType&) const = default;
    };
    struct ScaleBiasDTypeMismatch {
        tensor::Dtype scales = tensor::float32;
        tensor::Dtype biases = tensor::float32;
        bool operator==(const ScaleBiasDTypeMismatch&) const = default;
    };
};

class AffineBridgeError
    : public AffineBridgeCases,
      public BridgeError<AffineBridgeError, BridgeCases::WrongPackedDType, AffineBridgeCases::WrongScaleDType,
                         AffineBridgeCases::ScaleBiasDTypeMismatch, BridgeCases::WrongRank,
                         BridgeCases::ShapeMismatch> {
public:
    using BridgeError::BridgeError;
    static AffineBridgeError shapeMismatch(std::string text) {
        return AffineBridgeError(ShapeMismatch{std::move(text)});
    }

    // The case table.
    static std::string describeCase(const WrongPackedDType& c);
    static std::string describeCase(const WrongScaleDType& c);
    static std::string describeCase(const ScaleBiasDTypeMismatch& c);
};

}  // namespace corvane
