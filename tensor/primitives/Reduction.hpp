// Reduction primitives: Reduce (sum, prod, max, min, all, any over axes kept as
// size 1), Softmax and LogSumExp over the last axis.
#pragma once

#include "tensor/core/Primitive.hpp"

namespace tensor {

// Kind codes as written in export files.
enum class ReduceKind : uint8_t { And = 0, Or = 1, Sum = 2, Prod = 3, Min = 4, Max = 5 };

// "Reduce" (i32 kind, list i32 axes sorted). Floating sums and products
// accumulate in float32 and are rounded once; integer ones wrap in the result
// type; max/min propagate NaN.
class Reduce : public UnaryPrimitive {
public:
    Reduce(Stream s, ReduceKind kind, std::vector<int> axes) : UnaryPrimitive(s), kind_(kind), axes_(std::move(axes)) {}
    const char* name() const override { return "Reduce"; }
    std::string description() const override;
    void write_parameters(ParameterWriter& w) const override {
        w.i32(static_cast<int32_t>(kind_));
        w.i32_list(axes_);
    }
    void eval(const std::vector<array>& inputs, array& out) override;
    ReduceKind kind() const { return kind_; }
    const std::vector<int>& axes() const { return axes_; }

private:
    ReduceKind kind_;
    std::vector<int> axes_;
};

// "Softmax" (u8 precise) over the last axis.
class Softmax : public UnaryPrimitive {
public:
    Softmax(Stream s, bool precise) : UnaryPrimitive(s), precise_(precise) {}
    const char* name() const override { return "Softmax"; }
    void write_parameters(ParameterWriter& w) const override { w.boolean(precise_); }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    bool precise_;
};

// "LogSumExp" over the last axis (kept as size 1), computed in float32.
class LogSumExp : public UnaryPrimitive {
public:
    using UnaryPrimitive::UnaryPrimitive;
    const char* name() const override { return "LogSumExp"; }
    void eval(const std::vector<array>& inputs, array& out) override;
};

}  // namespace tensor
