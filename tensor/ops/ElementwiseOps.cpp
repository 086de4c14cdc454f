/*
 * Turns element-wise calls into primitive nodes whose inputs already share one dtype and one
 * shape. Arithmetic and comparison calls let resolve_weak settle the operands first, then take a
 * dtype from the promotion table, and only then cast, broadcast and make the node; one-operand
 * calls just cast. The helpers in the unnamed namespace differ mainly in their dtype rule, so the
 * choice of helper decides whether integers stay integers, become floating or yield bool. The
 * public functions forward to these helpers or are composed from one another, and the operators
 * forward to the public functions.
 */
#include "tensor/ops/ElementwiseOps.hpp"

#include <limits>
#include <stdexcept>

#include "tensor/ops/Creation.hpp"
#include "tensor/ops/OpsSupport.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/primitives/Elementwise.hpp"

namespace tensor {
namespace {

using detail::make_node;

// Casts, broadcasts, then the binary node.
array binaryNode(BinaryOp op, const array& x, const array& y, Dtype compute, Dtype outDtype, const Stream& stream) {
    // compute is the dtype the inputs are cast to, outDtype the one the result is declared with.
    // They differ for comparisons, which work in the promoted dtype but yield bool.
    array a = astype(x, compute, stream);
    array b = astype(y, compute, stream);
    // Shapes (3, 1) and (4) give (3, 4); both inputs are expanded to it, so the node gets operands
    // of equal shape.
    const Shape shape = broadcast_shapes(a.shape(), b.shape());
    a = broadcast_to(a, shape, stream);
    b = broadcast_to(b, shape, stream);
    return make_node<Binary>(shape, outDtype, {a, b}, stream, op);
}

// Computes and returns in the promoted dtype, so two int32 operands give int32. resolve_weak has
// to run before promote_types, otherwise a plain number would enter the promotion table with its
// own dtype.
array arithmetic(BinaryOp op, const array& x, const array& y, const StreamOrDevice& s) {
    auto [a, b] = detail::resolve_weak(x, y);
    const Dtype dtype = promote_types(a.dtype(), b.dtype());
    return binaryNode(op, a, b, dtype, dtype, to_stream(s));
}

// The promoted dtype is lifted to floating before the inputs are cast, so integers 1 and 2 are
// divided as 1.0 / 2.0 = 0.5 instead of being truncated to 0 first.
array floatArithmetic(BinaryOp op, const array& x, const array& y, const StreamOrDevice& s) {
    auto [a, b] = detail::resolve_weak(x, y);
    const Dtype dtype = at_least_float(promote_types(a.dtype(), b.dtype()));
    return binaryNode(op, a, b, dtype, dtype, to_stream(s));
}

// Operands meet in their promoted dtype and only the result is bool. Casting the inputs to bool,
// as logical does, would make 2 and 3 compare equal.
array comparison(BinaryOp op, const array& x, const array& y, const StreamOrDevice& s) {
    auto [a, b] = detail::resolve_weak(x, y);
    return binaryNode(op, a, b, promote_types(a.dtype(), b.dtype()), bool_, to_stream(s));
}

// Needs neither resolve_weak nor promotion, because both inputs become bool whatever dtype they
// had.
array logical(BinaryOp op, const array& a, const array& b, const StreamOrDevice& s) {
    return binaryNode(op, a, b, bool_, bool_, to_stream(s));
}

// Repeats the cast and broadcast steps of binaryNode because the node type is BitwiseBinary with
// its own op enum. name only feeds the error text, so the message shows which public function was
// called.
array bitwiseNode(BitwiseOp op, const char* name, const array& x, const array& y, const StreamOrDevice& s) {
    auto [a, b] = detail::resolve_weak(x, y);
    Dtype dtype = promote_types(a.dtype(), b.dtype());
    // The test is on the promoted dtype, so one floating operand is enough to reject the pair.
    if (!(is_integral(dtype) || dtype == bool_)) {
        throw std::invalid_argument(std::string("[") + name +
                                    "] Only allowed on integer or boolean types but got types " +
                                    detail::dtype_text(a.dtype()) + " and " + detail::dtype_text(b.dtype()) + ".");
    }
    // Shifting two bool operands is done in uint8: true << true becomes 1 << 1 = 2, which bool
    // could not hold. And, Or and Xor stay in bool.
    if ((op == BitwiseOp::LeftShift || op == BitwiseOp::RightShift) && dtype == bool_) dtype = uint8;
    const Stream stream = to_stream(s);
    a = astype(a, dtype, stream);
    b = astype(b, dtype, stream);
    const Shape shape = broadcast_shapes(a.shape(), b.shape());
    a = broadcast_to(a, shape, stream);
    b = broadcast_to(b, shape, stream);
    return make_node<BitwiseBinary>(shape, dtype, {a, b}, stream, op);
}

// dtype is both the cast applied to the input and the dtype of the result. LogicalNot depends on
// the cast: 5 becomes true first and then false.
array unaryNode(UnaryOp op, const array& a, Dtype dtype, const StreamOrDevice& s) {
    const Stream stream = to_stream(s);
    array input = astype(a, dtype, stream);
    return make_node<Unary>(input.shape(), dtype, {input}, stream, op);
}

// With the input's own dtype requested, astype hands the array straight back and no cast node is
// added.
array keepType(UnaryOp op, const array& a, const StreamOrDevice& s) { return unaryNode(op, a, a.dtype(), s); }
array toFloat(UnaryOp op, const array& a, const StreamOrDevice& s) {
    return unaryNode(op, a, at_least_float(a.dtype()), s);
}

}  // namespace

// The early return lets the helpers above call this unconditionally without filling the graph with
// casts that do nothing. It comes before the is_computable test, so an array that already has the
// requested dtype passes through even if that dtype could not be converted to.
array astype(array a, Dtype dtype, StreamOrDevice s) {
    if (a.dtype() == dtype) return a;
    if (!is_computable(dtype)) {
        throw std::invalid_argument("[astype] Conversion to " + detail::dtype_text(dtype) + " is not supported.");
    }
    const Stream stream = to_stream(s);
    // dtype appears twice: once as the dtype of the node's output and once as the argument of the
    // AsType primitive.
    return make_node<AsType>(a.shape(), dtype, {a}, stream, dtype);
}

array copy(array a, StreamOrDevice s) {
    return make_node<CopyPrimitive>(a.shape(), a.dtype(), {a}, to_stream(s), CopyKind::Copy);
}

// Shares CopyPrimitive with copy; the CopyKind value alone tells the two apart, so code that
// handles the primitive has to look at it.
array stop_gradient(const array& a, StreamOrDevice s) {
    return make_node<CopyPrimitive>(a.shape(), a.dtype(), {a}, to_stream(s), CopyKind::StopGradient);
}

array abs(const array& a, StreamOrDevice s) { return keepType(UnaryOp::Abs, a, s); }
array negative(const array& a, StreamOrDevice s) {
    // keepType would leave the array as bool, where a negative value cannot be represented, so the
    // call is refused before a node is made.
    if (a.dtype() == bool_) {
        throw std::invalid_argument("[negative] Not supported for bool, use logical_not instead.");
    }
    return keepType(UnaryOp::Negative, a, s);
}
array sign(const array& a, StreamOrDevice s) { return keepType(UnaryOp::Sign, a, s); }
array square(const array& a, StreamOrDevice s) { return keepType(UnaryOp::Square, a, s); }
array sqrt(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Sqrt, a, s); }
array rsqrt(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Rsqrt, a, s); }
array exp(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Exp, a, s); }
array expm1(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Expm1, a, s); }
array log(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Log, a, s); }
array log2(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Log2, a, s); }
array log10(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Log10, a, s); }
array log1p(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Log1p, a, s); }
array sin(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Sin, a, s); }
array cos(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Cos, a, s); }
array tan(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Tan, a, s); }
array tanh(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Tanh, a, s); }
array sigmoid(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Sigmoid, a, s); }
array erf(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::Erf, a, s); }
array erfinv(const array& a, StreamOrDevice s) { return toFloat(UnaryOp::ErfInv, a, s); }
array floor(const array& a, StreamOrDevice s) { return keepType(UnaryOp::Floor, a, s); }
array ceil(const array& a, StreamOrDevice s) { return keepType(UnaryOp::Ceil, a, s); }
array round(const array& a, StreamOrDevice s) { return keepType(UnaryOp::Round, a, s); }
array logical_not(const array& a, StreamOrDevice s) { return unaryNode(UnaryOp::LogicalNot, a, bool_, s); }

array bitwise_invert(const array& a, StreamOrDevice s) {
    // Bool goes through logical_not so that true becomes false; inverting the bits of an 8-bit 1
    // would give 254, which is no bool value.
    if (a.dtype() == bool_) return logical_not(a, s);
    if (!is_integral(a.dtype())) {
        throw std::invalid_argument("[bitwise_invert] Bitwise inverse only allowed on integer types.");
    }
    return keepType(UnaryOp::BitwiseInvert, a, s);
}

array isnan(const array& a, StreamOrDevice s) {
    // Dtypes that are not inexact cannot hold NaN, so the answer is a constant that depends on a's
    // shape and not on its values.
    if (!is_inexact(a.dtype())) return full(a.shape(), array(false), bool_, s);
    // NaN is the one value that compares unequal to itself. Simplifying x != x to false anywhere
    // would break this test.
    return not_equal(a, a, s);
}

array isposinf(const array& a, StreamOrDevice s) {
    if (!is_inexact(a.dtype())) return full(a.shape(), array(false), bool_, s);
    // The 0-D infinity is broadcast against a, so the result has a's shape.
    return equal(a, array(std::numeric_limits<float>::infinity()), s);
}

array isneginf(const array& a, StreamOrDevice s) {
    if (!is_inexact(a.dtype())) return full(a.shape(), array(false), bool_, s);
    return equal(a, array(-std::numeric_limits<float>::infinity()), s);
}

array isinf(const array& a, StreamOrDevice s) {
    // Both calls below repeat this test; doing it here avoids building two constant arrays and an
    // or node for them.
    if (!is_inexact(a.dtype())) return full(a.shape(), array(false), bool_, s);
    return logical_or(isposinf(a, s), isneginf(a, s), s);
}

array isfinite(const array& a, StreamOrDevice s) {
    // The constant is true here, unlike in the other tests, because an integer or bool is always
    // finite.
    if (!is_inexact(a.dtype())) return full(a.shape(), array(true), bool_, s);
    return logical_not(logical_or(isinf(a, s), isnan(a, s), s), s);
}

array add(const array& a, const array& b, StreamOrDevice s) { return arithmetic(BinaryOp::Add, a, b, s); }
array subtract(const array& a, const array& b, StreamOrDevice s) { return arithmetic(BinaryOp::Subtract, a, b, s); }
array multiply(const array& a, const array& b, StreamOrDevice s) { return arithmetic(BinaryOp::Multiply, a, b, s); }
array divide(const array& a, const array& b, StreamOrDevice s) { return floatArithmetic(BinaryOp::Divide, a, b, s); }

array floor_divide(const array& x, const array& y, StreamOrDevice s) {
    auto [a, b] = detail::resolve_weak(x, y);
    const Dtype dtype = promote_types(a.dtype(), b.dtype());
    // Floors the true quotient: -7.0 / 2.0 = -3.5 gives -4.0.
    if (is_inexact(dtype)) return floor(divide(a, b, s), s);
    // Calls binaryNode directly because divide would move the operands to a floating dtype. The
    // quotient stays in the promoted dtype and truncates, so -7 by 2 gives -3.
    return binaryNode(BinaryOp::Divide, a, b, dtype, dtype, to_stream(s));
}

array remainder(const array& a, const array& b, StreamOrDevice s) { return arithmetic(BinaryOp::Remainder, a, b, s); }
array maximum(const array& a, const array& b, StreamOrDevice s) { return arithmetic(BinaryOp::Maximum, a, b, s); }
array minimum(const array& a, const array& b, StreamOrDevice s) { return arithmetic(BinaryOp::Minimum, a, b, s); }
array power(const array& a, const array& b, StreamOrDevice s) { return arithmetic(BinaryOp::Power, a, b, s); }
// Needs a floating dtype even for integer operands, since the result is rarely whole: for 0 and 0
// it is ln 2, about 0.693.
array logaddexp(const array& a, const array& b, StreamOrDevice s) {
    return floatArithmetic(BinaryOp::LogAddExp, a, b, s);
}
array equal(const array& a, const array& b, StreamOrDevice s) { return comparison(BinaryOp::Equal, a, b, s); }
array not_equal(const array& a, const array& b, StreamOrDevice s) { return comparison(BinaryOp::NotEqual, a, b, s); }
array greater(const array& a, const array& b, StreamOrDevice s) { return comparison(BinaryOp::Greater, a, b, s); }
array greater_equal(const array& a, const array& b, StreamOrDevice s) {
    return comparison(BinaryOp::GreaterEqual, a, b, s);
}
array less(const array& a, const array& b, StreamOrDevice s) { return comparison(BinaryOp::Less, a, b, s); }
array less_equal(const array& a, const array& b, StreamOrDevice s) { return comparison(BinaryOp::LessEqual, a, b, s); }
array logical_and(const array& a, const array& b, StreamOrDevice s) { return logical(BinaryOp::LogicalAnd, a, b, s); }
array logical_or(const array& a, const array& b, StreamOrDevice s) { return logical(BinaryOp::LogicalOr, a, b, s); }

array bitwise_and(const array& a, const array& b, StreamOrDevice s) {
    return bitwiseNode(BitwiseOp::And, "bitwise_and", a, b, s);
}
array bitwise_or(const array& a, const array& b, StreamOrDevice s) {
    return bitwiseNode(BitwiseOp::Or, "bitwise_or", a, b, s);
}
array bitwise_xor(const array& a, const array& b, StreamOrDevice s) {
    return bitwiseNode(BitwiseOp::Xor, "bitwise_xor", a, b, s);
}
array left_shift(const array& a, const array& b, StreamOrDevice s) {
    return bitwiseNode(BitwiseOp::LeftShift, "left_shift", a, b, s);
}
array right_shift(const array& a, const array& b, StreamOrDevice s) {
    return bitwiseNode(BitwiseOp::RightShift, "right_shift", a, b, s);
}

array where(const array& condition, const array& x, const array& y, StreamOrDevice s) {
    const Stream stream = to_stream(s);
    // The condition is cast on its own and kept out of the promotion below, so a float32 condition
    // with two int32 branches still gives int32.
    array cond = astype(condition, bool_, stream);
    auto [a, b] = detail::resolve_weak(x, y);
    const Dtype dtype = promote_types(a.dtype(), b.dtype());
    a = astype(a, dtype, stream);
    b = astype(b, dtype, stream);
    // broadcast_shapes takes two shapes, so the three are folded in pairs: (3, 1) with (4) gives
    // (3, 4), and a 0-D third operand leaves that unchanged.
    const Shape shape = broadcast_shapes(broadcast_shapes(cond.shape(), a.shape()), b.shape());
    cond = broadcast_to(cond, shape, stream);
    a = broadcast_to(a, shape, stream);
    b = broadcast_to(b, shape, stream);
    return make_node<Select>(shape, dtype, {cond, a, b}, stream);
}

// Operators have no stream parameter and use the default one; call the named function to choose a
// stream or device.
array operator-(const array& a) { return negative(a); }
array operator!(const array& a) { return logical_not(a); }
array operator~(const array& a) { return bitwise_invert(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
array operator%(const array& a, const array& b) { return remainder(a, b); }
array operator==(const array& a, const array& b) { return equal(a, b); }
array operator!=(const array& a, const array& b) { return not_equal(a, b); }
array operator<(const array& a, const array& b) { return less(a, b); }
array operator<=(const array& a, const array& b) { return less_equal(a, b); }
array operator>(const array& a, const array& b) { return greater(a, b); }
array operator>=(const array& a, const array& b) { return greater_equal(a, b); }
array operator&(const array& a, const array& b) { return bitwise_and(a, b); }
array operator|(const array& a, const array& b) { return bitwise_or(a, b); }
array operator^(const array& a, const array& b) { return bitwise_xor(a, b); }
array operator<<(const array& a, const array& b) { return left_shift(a, b); }
array operator>>(const array& a, const array& b) { return right_shift(a, b); }

}  // namespace tensor
