// One linear projection of a K3 layer as a source delivers it: a dense matrix W [out, in] or an
// MXFP4-coded one, applied to rows x [.., in] as x·Wᵀ.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class K3Projection {
public:
    struct Dense {
        tensor::array weight;  // [out, in]
    };
    using Value = std::variant<Dense, MXFP4Weights>;

    static K3Projection dense(tensor::array weight) { return K3Projection(Dense{std::move(weight)}); }
    static K3Projection mxfp4(MXFP4Weights weights) { return K3Projection(std::move(weights)); }

    // x·Wᵀ: a plain product for a dense matrix, the mxfp4 quantized product (group 32, 4 bits,
    // transposed, no biases) for a coded one. Result [.., out].
    tensor::array apply(const tensor::array& x) const;
    // x·Wᵀ for a dense W: the product every plain projection of the layers uses.
    static tensor::array linear(const tensor::array& x, const tensor::array& weight);

    // The arrays that make up the projection: [W], or [packed, scales].
    std::vector<tensor::array> arrays() const;
    bool isQuantized() const { return std::holds_alternative<MXFP4Weights>(value_); }
    const Value& value() const { return value_; }

    std::int64_t outFeatures() const;
    std::int64_t inFeatures() const;

private:
    explicit K3Projection(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace corvane
