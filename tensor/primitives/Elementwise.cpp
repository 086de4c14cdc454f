/*
 * Connects element-wise graph nodes to the kernels that compute them; the eval methods pass their
 * inputs and output on, except that a contiguous copy may share its input's buffer instead. The
 * rest of the code labels nodes and writes their parameters. Some operations share a name(), and
 * write_parameters() then writes the value that tells them apart, so those two must be changed
 * together. description() keeps the exact operation.
 */
#include "tensor/primitives/Elementwise.hpp"

#include "tensor/kernels/Elementwise.hpp"

namespace tensor {

namespace {

// Gives each enumerator its own label; Unary::name() falls back on it for operations that do not
// share a name. The switch has no default, so a compiler that warns about unhandled enumerators
// can point out a new operation missing here.
const char* unaryDescription(UnaryOp op) {
    switch (op) {
        case UnaryOp::Abs:
            return "Abs";
        case UnaryOp::Negative:
            return "Negative";
        case UnaryOp::Sign:
            return "Sign";
        case UnaryOp::Square:
            return "Square";
        case UnaryOp::Sqrt:
            return "Sqrt";
        case UnaryOp::Rsqrt:
            return "Rsqrt";
        case UnaryOp::Exp:
            return "Exp";
        case UnaryOp::Expm1:
            return "Expm1";
        case UnaryOp::Log:
            return "Log";
        case UnaryOp::Log2:
            return "Log2";
        case UnaryOp::Log10:
            return "Log10";
        case UnaryOp::Log1p:
            return "Log1p";
        case UnaryOp::Sin:
            return "Sin";
        case UnaryOp::Cos:
            return "Cos";
        case UnaryOp::Tan:
            return "Tan";
        case UnaryOp::Tanh:
            return "Tanh";
        case UnaryOp::Sigmoid:
            return "Sigmoid";
        case UnaryOp::Erf:
            return "Erf";
        case UnaryOp::ErfInv:
            return "ErfInv";
        case UnaryOp::Floor:
            return "Floor";
        case UnaryOp::Ceil:
            return "Ceil";
        case UnaryOp::Round:
            return "Round";
        case UnaryOp::LogicalNot:
            return "LogicalNot";
        case UnaryOp::BitwiseInvert:
            return "BitwiseInvert";
    }
    return "Unary";
}

// NaNEqual keeps its own label here; only Binary::name() folds it into "Equal".
const char* binaryDescription(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add:
            return "Add";
        case BinaryOp::Subtract:
            return "Subtract";
        case BinaryOp::Multiply:
            return "Multiply";
        case BinaryOp::Divide:
            return "Divide";
        case BinaryOp::Remainder:
            return "Remainder";
        case BinaryOp::Maximum:
            return "Maximum";
        case BinaryOp::Minimum:
            return "Minimum";
        case BinaryOp::Power:
            return "Power";
        case BinaryOp::LogAddExp:
            return "LogAddExp";
        case BinaryOp::Equal:
            return "Equal";
        case BinaryOp::NaNEqual:
            return "NaNEqual";
        case BinaryOp::NotEqual:
            return "NotEqual";
        case BinaryOp::Greater:
            return "Greater";
        case BinaryOp::GreaterEqual:
            return "GreaterEqual";
        case BinaryOp::Less:
            return "Less";
        case BinaryOp::LessEqual:
            return "LessEqual";
        case BinaryOp::LogicalAnd:
            return "LogicalAnd";
        case BinaryOp::LogicalOr:
            return "LogicalOr";
    }
    return "Binary";
}

}  // namespace

// Folding loses information: Sqrt and Rsqrt become one name, as do Log, Log2 and Log10. Any
// operation added to such a group also needs its own value in write_parameters().
const char* Unary::name() const {
    switch (op_) {
        case UnaryOp::Rsqrt:
            return "Sqrt";
        case UnaryOp::Log2:
        case UnaryOp::Log10:
            return "Log";
        default:
            return unaryDescription(op_);
    }
}

std::string Unary::description() const { return unaryDescription(op_); }

// Completes the shared names: "Sqrt" with true is Rsqrt, "Log" with 0 is Log2. Operations with a
// name of their own write nothing.
void Unary::write_parameters(ParameterWriter& w) const {
    switch (op_) {
        case UnaryOp::Sqrt:
            w.boolean(false);
            break;
        case UnaryOp::Rsqrt:
            w.boolean(true);
            break;
        // The base codes differ from the enum order, where Log comes before Log2 and Log10, so a
        // cast of op_ could not replace them.
        case UnaryOp::Log2:
            w.i32(0);
            break;
        case UnaryOp::Log10:
            w.i32(1);
            break;
        case UnaryOp::Log:
            w.i32(2);
            break;
        default:
            break;
    }
}

void Unary::eval(const std::vector<array>& inputs, array& out) { kernels::unary(op_, inputs[0], out); }

const char* Binary::name() const { return op_ == BinaryOp::NaNEqual ? "Equal" : binaryDescription(op_); }

std::string Binary::description() const { return binaryDescription(op_); }

// Both operations named "Equal" write the flag, including the false case, so the parameter layout
// is the same for every node of that name.
void Binary::write_parameters(ParameterWriter& w) const {
    if (op_ == BinaryOp::Equal) w.boolean(false);
    if (op_ == BinaryOp::NaNEqual) w.boolean(true);
}

void Binary::eval(const std::vector<array>& inputs, array& out) { kernels::binary(op_, inputs[0], inputs[1], out); }

// All five operations share one name() and are told apart in the parameters by the enum's number;
// this label spells out which one a node holds.
std::string BitwiseBinary::description() const {
    switch (op_) {
        case BitwiseOp::And:
            return "BitwiseAnd";
        case BitwiseOp::Or:
            return "BitwiseOr";
        case BitwiseOp::Xor:
            return "BitwiseXor";
        case BitwiseOp::LeftShift:
            return "LeftShift";
        case BitwiseOp::RightShift:
            return "RightShift";
    }
    return "BitwiseBinary";
}

void BitwiseBinary::eval(const std::vector<array>& inputs, array& out) {
    kernels::bitwise(op_, inputs[0], inputs[1], out);
}

// The order is condition, a, b. All three are plain arrays, so a swap would still compile.
void Select::eval(const std::vector<array>& inputs, array& out) {
    kernels::select(inputs[0], inputs[1], inputs[2], out);
}

// The kernel sees only out, so the conversion follows the dtype of out; dtype_ feeds the
// parameters and the accessor and has to agree with it.
void AsType::eval(const std::vector<array>& inputs, array& out) { kernels::copy(inputs[0], out); }

// Each kind has a distinct name, so no parameter is needed to tell them apart.
const char* CopyPrimitive::name() const {
    switch (kind_) {
        case CopyKind::Copy:
            return "Copy";
        case CopyKind::StopGradient:
            return "StopGradient";
        case CopyKind::Full:
            return "Full";
        case CopyKind::Contiguous:
            return "Contiguous";
    }
    return "Copy";
}

void CopyPrimitive::eval(const std::vector<array>& inputs, array& out) {
    const array& in = inputs[0];
    // A view onto part of a larger buffer fails this test and is copied, so the result does not
    // keep the larger buffer alive.
    if (kind_ == CopyKind::Contiguous && in.owns_whole_buffer()) {
        out.copy_shared_buffer(in);
        return;
    }
    kernels::copy(in, out);
}

}  // namespace tensor
