/*
 * Normalises axis arguments and converts weak operands of a binary operation to the other
 * operand's dtype. resolve_weak decides which side to convert, and weak_to converts according to
 * the operand's weak kind or hands it back unchanged where the kinds do not fit. The value is read
 * through the data pointer during the call, so a weak operand needs its data present by then.
 */
#include "tensor/ops/OpsSupport.hpp"

#include <limits>
#include <stdexcept>

namespace tensor::detail {

int normalize_axis(int axis, int ndim, const char* op) {
    // With ndim 2, axis -1 becomes 1, while -3 becomes -1 and is rejected. With ndim 0 no axis
    // passes.
    const int normalized = axis < 0 ? axis + ndim : axis;
    if (normalized < 0 || normalized >= ndim) {
        std::string prefix = op[0] == '\0' ? "" : std::string("[") + op + "] ";
        throw std::invalid_argument(prefix + "Invalid axis " + std::to_string(axis) + " for array with " +
                                    std::to_string(ndim) + " dimensions.");
    }
    return normalized;
}

std::string dtype_text(Dtype d) { return std::string(dtype_name(d)); }

array weak_to(const array& number, Dtype dtype) {
    if (number.dtype() == dtype) return number;  // already the value in that dtype
    const void* ptr = number.data<void>();
    switch (number.weak_kind()) {
        case WeakKind::boolean:
            return array(detail::read_as_int64(ptr, number.dtype()) != 0, dtype);
        case WeakKind::integer: {
            // A bool target does not absorb an integer; the number keeps its own dtype.
            if (dtype == bool_) return number;
            // uint64 has its own path because int64_t cannot hold values above 2^63 - 1.
            if (number.dtype() == uint64) {
                const uint64_t value = detail::read_as_uint64(ptr, number.dtype());
                if (is_integral(dtype) && dtype.size < 8) {
                    throw std::invalid_argument("Converting " + std::to_string(value) + " to " + dtype_text(dtype) +
                                                " would result in overflow.");
                }
                return array(value, dtype);
            }
            const int64_t value = detail::read_as_int64(ptr, number.dtype());
            // Narrow targets are range checked before the conversion: for uint8, 300 exceeds hi
            // 255 and -1 is below lo 0, so both throw.
            if (is_integral(dtype) && dtype.size < 8) {
                int64_t lo = 0;
                int64_t hi = 0;
                switch (dtype.val) {
                    case Dtype::Val::uint8:
                        hi = std::numeric_limits<uint8_t>::max();
                        break;
                    case Dtype::Val::uint16:
                        hi = std::numeric_limits<uint16_t>::max();
                        break;
                    case Dtype::Val::uint32:
                        hi = std::numeric_limits<uint32_t>::max();
                        break;
                    case Dtype::Val::int8:
                        lo = INT8_MIN;
                        hi = INT8_MAX;
                        break;
                    case Dtype::Val::int16:
                        lo = INT16_MIN;
                        hi = INT16_MAX;
                        break;
                    default:
                        lo = INT32_MIN;
                        hi = INT32_MAX;
                        break;
                }
                if (value < lo || value > hi) {
                    throw std::invalid_argument("Converting " + std::to_string(value) + " to " + dtype_text(dtype) +
                                                " would result in overflow.");
                }
            }
            return array(value, dtype);
        }
        case WeakKind::floating:
            if (is_floating_point(dtype)) return array(detail::read_as_double(ptr, number.dtype()), dtype);
            // Against a non-floating dtype the number stays floating, so 2.5 is not truncated.
            return number;
        case WeakKind::none:
            break;
    }
    return number;
}

std::pair<array, array> resolve_weak(const array& a, const array& b) {
    // Converts only when exactly one side is weak. The pair may still differ in dtype afterwards,
    // as with a weak 2.5 and an int32 array, so callers must not assume equal dtypes.
    if (a.is_weak() && !b.is_weak()) return {weak_to(a, b.dtype()), b};
    if (b.is_weak() && !a.is_weak()) return {a, weak_to(b, a.dtype())};
    return {a, b};
}

}  // namespace tensor::detail
