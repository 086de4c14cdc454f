// The refusals of MXFP4 weights (4-bit E2M1 codes with one E8M0 scale per 32 values):
// element types, ranks, axis agreement, byte counts and activation shapes.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

class MXFP4BridgeError : public std::runtime_error {
public:
    struct WrongPackedDType {
        tensor::Dtype dtype = tensor::uint32;
        bool operator==(const WrongPackedDType&) const = default;
    };
    struct WrongScalesDType {
        tensor::Dtype dtype = tensor::uint8;
        bool operator==(const WrongScalesDType&) const = default;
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
    using Case = std::variant<WrongPackedDType, WrongScalesDType, WrongRank, ShapeMismatch>;

    explicit MXFP4BridgeError(Case errorCase);
    static MXFP4BridgeError shapeMismatch(std::string text) { return MXFP4BridgeError(ShapeMismatch{std::move(text)}); }

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const MXFP4BridgeError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& errorCase);

private:
    Case case_;
};

}  // namespace corvane
