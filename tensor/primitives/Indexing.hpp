// Gather primitives. Indices outside [-n, n) fail the evaluation with an error
// naming the index; only the indexed slices of the source are read.
#pragma once

#include "tensor/core/Primitive.hpp"

namespace tensor {

// "Gather" (list i32 axes, shape slice sizes): inputs (source, indices) with one
// gathered axis; output indices.shape + slice sizes.
class Gather : public UnaryPrimitive {
public:
    Gather(Stream s, std::vector<int> axes, Shape sliceSizes)
        : UnaryPrimitive(s), axes_(std::move(axes)), sliceSizes_(std::move(sliceSizes)) {}
    const char* name() const override { return "Gather"; }
    void write_parameters(ParameterWriter& w) const override {
        w.i32_list(axes_);
        w.shape(sliceSizes_);
    }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    std::vector<int> axes_;
    Shape sliceSizes_;
};

// "GatherAxis" (i32 axis): inputs (source, indices) of equal rank and equal sizes
// off the axis; out[..., j, ...] = source[..., indices[..., j, ...], ...].
class GatherAxis : public UnaryPrimitive {
public:
    GatherAxis(Stream s, int axis) : UnaryPrimitive(s), axis_(axis) {}
    const char* name() const override { return "GatherAxis"; }
    void write_parameters(ParameterWriter& w) const override { w.i32(axis_); }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    int axis_;
};

}  // namespace tensor
