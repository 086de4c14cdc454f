// Primitives that create values: evenly spaced ranges and random bits.
#pragma once

#include "tensor/core/Primitive.hpp"

namespace tensor {

// "Arange" (double start, double stop, double step); no inputs.
class Arange : public UnaryPrimitive {
public:
    Arange(Stream s, double start, double stop, double step)
        : UnaryPrimitive(s), start_(start), stop_(stop), step_(step) {}
    const char* name() const override { return "Arange"; }
    void write_parameters(ParameterWriter& w) const override {
        w.f64(start_);
        w.f64(stop_);
        w.f64(step_);
    }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    double start_;
    double stop_;
    double step_;
};

// "RandomBits" (shape, i32 bytes per element): input a uint32 key of shape (2);
// output uint32 values from a counter-based generator.
class RandomBits : public UnaryPrimitive {
public:
    RandomBits(Stream s, Shape shape, int width) : UnaryPrimitive(s), shape_(std::move(shape)), width_(width) {}
    const char* name() const override { return "RandomBits"; }
    void write_parameters(ParameterWriter& w) const override {
        w.shape(shape_);
        w.i32(width_);
    }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    Shape shape_;
    int width_;
};

}  // namespace tensor
