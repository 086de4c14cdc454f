// Graph nodes of the transforms: "Hadamard" (float scale) and "Convolution" (one
// spatial axis, channels last).
#pragma once

#include <vector>

#include "tensor/core/Primitive.hpp"

namespace tensor {

// Holds the final scale, with the default already resolved by hadamard_transform, so eval and the
// written parameters use the same number.
class Hadamard : public UnaryPrimitive {
public:
    Hadamard(Stream s, float scale) : UnaryPrimitive(s), scale_(scale) {}
    const char* name() const override { return "Hadamard"; }
    void write_parameters(ParameterWriter& w) const override { w.f32(scale_); }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    float scale_;
};

// Keeps the settings as given and does not check them; conv1d has already ruled out a stride,
// dilation or group count below 1 and a negative padding.
class Convolution : public UnaryPrimitive {
public:
    Convolution(Stream s, int stride, int padding, int dilation, int groups)
        : UnaryPrimitive(s), stride_(stride), padding_(padding), dilation_(dilation), groups_(groups) {}
    const char* name() const override { return "Convolution"; }
    void write_parameters(ParameterWriter& w) const override;
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    int stride_;
    // Zeros added at each end, so length 4 with padding 2 acts as length 8.
    int padding_;
    int dilation_;
    int groups_;
};

}  // namespace tensor
