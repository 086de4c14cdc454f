// Element-wise operations with NumPy broadcasting and the promotion table;
// plain numbers take the other operand's dtype (see Array.hpp).
#pragma once

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// ---- Conversion ---------------------------------------------------------------------
// Same array when the dtype already matches.
array astype(array a, Dtype dtype, StreamOrDevice s = {});
// Adds a node even though shape and dtype stay the same, whereas astype may hand back its
// argument.
array copy(array a, StreamOrDevice s = {});
// Gives the same values as copy, but marks the node as a stop for gradients.
array stop_gradient(const array& a, StreamOrDevice s = {});

// ---- Unary -------------------------------------------------------------------------
array abs(const array& a, StreamOrDevice s = {});
// Throws std::invalid_argument for bool arrays.
array negative(const array& a, StreamOrDevice s = {});
array sign(const array& a, StreamOrDevice s = {});
array square(const array& a, StreamOrDevice s = {});
// From here to erfinv, integer and bool inputs are converted to a floating dtype before the
// function is applied, so sqrt of integer 2 is about 1.414.
array sqrt(const array& a, StreamOrDevice s = {});
array rsqrt(const array& a, StreamOrDevice s = {});
array exp(const array& a, StreamOrDevice s = {});
array expm1(const array& a, StreamOrDevice s = {});
array log(const array& a, StreamOrDevice s = {});
array log2(const array& a, StreamOrDevice s = {});
array log10(const array& a, StreamOrDevice s = {});
array log1p(const array& a, StreamOrDevice s = {});
array sin(const array& a, StreamOrDevice s = {});
array cos(const array& a, StreamOrDevice s = {});
array tan(const array& a, StreamOrDevice s = {});
array tanh(const array& a, StreamOrDevice s = {});
array sigmoid(const array& a, StreamOrDevice s = {});
array erf(const array& a, StreamOrDevice s = {});
array erfinv(const array& a, StreamOrDevice s = {});
array floor(const array& a, StreamOrDevice s = {});
array ceil(const array& a, StreamOrDevice s = {});
// Half to even.
array round(const array& a, StreamOrDevice s = {});
// Accepts any dtype that can be cast to bool and returns bool; nonzero counts as true, so 5 gives
// false.
array logical_not(const array& a, StreamOrDevice s = {});
// Throws for dtypes that are neither integral nor bool. For bool it equals logical_not.
array bitwise_invert(const array& a, StreamOrDevice s = {});
// This test and the four after it return a bool array of the input's shape and also accept integer
// and bool arrays.
array isnan(const array& a, StreamOrDevice s = {});
array isinf(const array& a, StreamOrDevice s = {});
array isposinf(const array& a, StreamOrDevice s = {});
array isneginf(const array& a, StreamOrDevice s = {});
array isfinite(const array& a, StreamOrDevice s = {});

// ---- Binary ------------------------------------------------------------------------
array add(const array& a, const array& b, StreamOrDevice s = {});
array subtract(const array& a, const array& b, StreamOrDevice s = {});
array multiply(const array& a, const array& b, StreamOrDevice s = {});
// True division into at-least-float.
array divide(const array& a, const array& b, StreamOrDevice s = {});
// Integers truncate toward zero (x // 0 = 0); floats floor(a / b).
array floor_divide(const array& a, const array& b, StreamOrDevice s = {});
// Floor modulo (the divisor's sign).
array remainder(const array& a, const array& b, StreamOrDevice s = {});
// The result has the promoted dtype whichever operand is picked, so an int32 value chosen over a
// float32 one comes back as floating.
array maximum(const array& a, const array& b, StreamOrDevice s = {});
array minimum(const array& a, const array& b, StreamOrDevice s = {});
// Integer operands give an integer result, which cannot hold 2 to the power -1 = 0.5; pass a
// floating operand when fractions matter.
array power(const array& a, const array& b, StreamOrDevice s = {});
// Computes log(exp(a) + exp(b)) in a floating dtype.
array logaddexp(const array& a, const array& b, StreamOrDevice s = {});
// Comparisons return one bool per element of the broadcast shape, so (3, 1) against (4) gives a
// (3, 4) mask.
array equal(const array& a, const array& b, StreamOrDevice s = {});
array not_equal(const array& a, const array& b, StreamOrDevice s = {});
array greater(const array& a, const array& b, StreamOrDevice s = {});
array greater_equal(const array& a, const array& b, StreamOrDevice s = {});
array less(const array& a, const array& b, StreamOrDevice s = {});
array less_equal(const array& a, const array& b, StreamOrDevice s = {});
// Operands are read as truth values: 2 and 1 give true here, while bitwise_and of the same numbers
// gives 0.
array logical_and(const array& a, const array& b, StreamOrDevice s = {});
array logical_or(const array& a, const array& b, StreamOrDevice s = {});
// The five bitwise functions throw std::invalid_argument when the promoted dtype is neither
// integral nor bool.
array bitwise_and(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_or(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_xor(const array& a, const array& b, StreamOrDevice s = {});
// Two bool operands shift as uint8 and return uint8.
array left_shift(const array& a, const array& b, StreamOrDevice s = {});
array right_shift(const array& a, const array& b, StreamOrDevice s = {});
// cond converted to bool; result dtype promote(a, b); shape the broadcast of all three.
array where(const array& condition, const array& a, const array& b, StreamOrDevice s = {});

// Operators (numbers convert to weak 0-D arrays).
array operator-(const array& a);
array operator!(const array& a);
array operator~(const array& a);
array operator+(const array& a, const array& b);
array operator-(const array& a, const array& b);
array operator*(const array& a, const array& b);
// Not C++ integer division: integer arrays 7 / 2 give 3.5.
array operator/(const array& a, const array& b);
// Follows the divisor's sign, so -7 % 2 is 1 where the built-in operator gives -1.
array operator%(const array& a, const array& b);
// Returns an array of flags, not a single bool.
array operator==(const array& a, const array& b);
array operator!=(const array& a, const array& b);
array operator<(const array& a, const array& b);
array operator<=(const array& a, const array& b);
array operator>(const array& a, const array& b);
array operator>=(const array& a, const array& b);
// C++ precedence still applies: a & b == c groups as a & (b == c), so masks joined with & or |
// need parentheses around bitwise operands.
array operator&(const array& a, const array& b);
array operator|(const array& a, const array& b);
array operator^(const array& a, const array& b);
array operator<<(const array& a, const array& b);
array operator>>(const array& a, const array& b);

}  // namespace tensor
