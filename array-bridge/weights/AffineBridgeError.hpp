// The refusals of affine quantized weights: element types, ranks and the agreement of
// every axis with what the array library's affine kernels accept.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

class AffineBridgeError : public std::runtime_error {
public:
    struct WrongPackedDType {
        tensor::Dtype dtype = tensor::uint32;
        bool operator==(const WrongPackedDType&) const = default;
    };
    struct WrongScaleDType {
        tensor::Dtype dtype = tensor::float32;
        bool operator==(const WrongScaleDType&) const = default;
    };
    struct ScaleBiasDTypeMismatch {
        tensor::Dtype scales = tensor::float32;
        tensor::Dtype biases = tensor::float32;
        bool operator==(const ScaleBiasDTypeMismatch&) const = default;
    };
    struct WrongRank {
        tensor::Shape packed;
        tensor::Shape scales;
        bool operator==(const WrongRank&) const = default;
    };
    struct ShapeMismatch {
        std::string text;
        bool operator==(const ShapeMismatch&) const = default;
    };
    using Case = std::variant<WrongPackedDType, WrongScaleDType, ScaleBiasDTypeMismatch, WrongRank, ShapeMismatch>;

    explicit AffineBridgeError(Case errorCase);
    static AffineBridgeError shapeMismatch(std::string text) {
        return AffineBridgeError(ShapeMismatch{std::move(text)});
    }

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const AffineBridgeError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& errorCase);

private:
    Case case_;
};

}  // namespace corvane
