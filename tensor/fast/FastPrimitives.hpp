// Graph nodes of the fused operations: "RMSNorm" (inputs x and weight, or a 0-D 1 for
// none) and "RoPE" (inputs x, offset and optionally freqs).
#pragma once

#include "tensor/core/Primitive.hpp"

namespace tensor {

class RMSNorm : public UnaryPrimitive {
public:
    RMSNorm(Stream s, float eps) : UnaryPrimitive(s), eps_(eps) {}
    const char* name() const override { return "RMSNorm"; }
    void write_parameters(ParameterWriter& w) const override { w.f32(eps_); }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    float eps_;
};

class RoPE : public UnaryPrimitive {
public:
    RoPE(Stream s, int dims, bool traditional, float base, float scale)
        : UnaryPrimitive(s), dims_(dims), traditional_(traditional), base_(base), scale_(scale) {}
    const char* name() const override { return "RoPE"; }
    void write_parameters(ParameterWriter& w) const override;
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    int dims_;
    bool traditional_;
    float base_;
    float scale_;
};

}  // namespace tensor
