// Element-wise primitives: unary math, binary arithmetic and comparisons,
// bitwise operations, selection, dtype conversion and copies.
#pragma once

#include "tensor/core/Primitive.hpp"

namespace tensor {

enum class UnaryOp : uint8_t {
    Abs,
    Negative,
    Sign,
    Square,
    Sqrt,
    Rsqrt,
    Exp,
    Expm1,
    Log,
    Log2,
    Log10,
    Log1p,
    Sin,
    Cos,
    Tan,
    Tanh,
    Sigmoid,
    Erf,
    ErfInv,
    Floor,
    Ceil,
    Round,
    LogicalNot,
    BitwiseInvert,
};

// One unary element-wise operation; the output has the input's shape. Names:
// "Sqrt" covers Rsqrt (u8 reciprocal), "Log" covers Log2/Log10 (i32 base).
class Unary : public UnaryPrimitive {
public:
    Unary(Stream s, UnaryOp op) : UnaryPrimitive(s), op_(op) {}
    const char* name() const override;
    std::string description() const override;
    void write_parameters(ParameterWriter& w) const override;
    void eval(const std::vector<array>& inputs, array& out) override;
    UnaryOp op() const { return op_; }

private:
    UnaryOp op_;
};

enum class BinaryOp : uint8_t {
    Add,
    Subtract,
    Multiply,
    Divide,
    Remainder,
    Maximum,
    Minimum,
    Power,
    LogAddExp,
    Equal,
    NaNEqual,
    NotEqual,
    Greater,
    GreaterEqual,
    Less,
    LessEqual,
    LogicalAnd,
    LogicalOr,
};

// One binary element-wise operation on two inputs of equal shape and dtype
// (casts and broadcasts are separate nodes). "Equal" covers NaNEqual (u8 flag).
// Divide on integers truncates toward zero; division by zero gives 0.
class Binary : public UnaryPrimitive {
public:
    Binary(Stream s, BinaryOp op) : UnaryPrimitive(s), op_(op) {}
    const char* name() const override;
    std::string description() const override;
    void write_parameters(ParameterWriter& w) const override;
    void eval(const std::vector<array>& inputs, array& out) override;
    BinaryOp op() const { return op_; }

private:
    BinaryOp op_;
};

enum class BitwiseOp : uint8_t { And = 0, Or = 1, Xor = 2, LeftShift = 3, RightShift = 4 };

// "BitwiseBinary" with i32 op. Shift counts outside [0, bit width) give 0, or the
// sign fill for right shifts of signed values.
class BitwiseBinary : public UnaryPrimitive {
public:
    BitwiseBinary(Stream s, BitwiseOp op) : UnaryPrimitive(s), op_(op) {}
    const char* name() const override { return "BitwiseBinary"; }
    std::string description() const override;
    void write_parameters(ParameterWriter& w) const override { w.i32(static_cast<int32_t>(op_)); }
    void eval(const std::vector<array>& inputs, array& out) override;
    BitwiseOp op() const { return op_; }

private:
    BitwiseOp op_;
};

// "Select": inputs (bool condition, a, b) of one shape.
class Select : public UnaryPrimitive {
public:
    using UnaryPrimitive::UnaryPrimitive;
    const char* name() const override { return "Select"; }
    void eval(const std::vector<array>& inputs, array& out) override;
};

// "AsType": converts to the output dtype (parameter: the dtype).
class AsType : public UnaryPrimitive {
public:
    AsType(Stream s, Dtype dtype) : UnaryPrimitive(s), dtype_(dtype) {}
    const char* name() const override { return "AsType"; }
    void write_parameters(ParameterWriter& w) const override { w.dtype(dtype_); }
    void eval(const std::vector<array>& inputs, array& out) override;
    Dtype dtype() const { return dtype_; }

private:
    Dtype dtype_;
};

enum class CopyKind : uint8_t { Copy, StopGradient, Full, Contiguous };

// Dense copies: "Copy", "StopGradient" and "Full" always copy into fresh storage;
// "Contiguous" shares storage only when its input owns a whole dense buffer.
class CopyPrimitive : public UnaryPrimitive {
public:
    CopyPrimitive(Stream s, CopyKind kind) : UnaryPrimitive(s), kind_(kind) {}
    const char* name() const override;
    void eval(const std::vector<array>& inputs, array& out) override;
    CopyKind kind() const { return kind_; }

private:
    CopyKind kind_;
};

}  // namespace tensor
