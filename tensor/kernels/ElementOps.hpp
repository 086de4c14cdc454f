// Scalar definitions of the element-wise operations in their computation domains
// (float for floating dtypes, int64_t for bool and signed integers, uint64_t for
// unsigned integers). Integer arithmetic wraps; nothing here traps.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tensor::kernels::ops {

template <typename D>
inline constexpr bool is_float_v = std::is_same_v<D, float>;

template <typename D>
inline D wrapAdd(D a, D b) {
    if constexpr (is_float_v<D>) {
        return a + b;
    } else {
        return static_cast<D>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    }
}
template <typename D>
inline D wrapSub(D a, D b) {
    if constexpr (is_float_v<D>) {
        return a - b;
    } else {
        return static_cast<D>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    }
}
template <typename D>
inline D wrapMul(D a, D b) {
    if constexpr (is_float_v<D>) {
        return a * b;
    } else {
        return static_cast<D>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
    }
}

struct Add {
    template <typename D>
    D operator()(D a, D b) const {
        return wrapAdd(a, b);
    }
};
struct Subtract {
    template <typename D>
    D operator()(D a, D b) const {
        return wrapSub(a, b);
    }
};
struct Multiply {
    template <typename D>
    D operator()(D a, D b) const {
        return wrapMul(a, b);
    }
};

// Floats: IEEE division. Integers: truncation toward zero; x / 0 = 0.
struct Divide {
    template <typename D>
    D operator()(D a, D b) const {
        if constexpr (is_float_v<D>) {
            return a / b;
        } else {
            if (b == 0) return 0;
            if constexpr (std::is_signed_v<D>) {
                if (b == -1) return wrapSub<D>(0, a);
            }
            return a / b;
        }
    }
};

// Floor modulo: the result takes the divisor's sign; x % 0 = 0 for integers.
struct Remainder {
    template <typename D>
    D operator()(D a, D b) const {
        if constexpr (is_float_v<D>) {
            float r = std::fmod(a, b);
            if (r != 0 && ((r < 0) != (b < 0))) r += b;
            return r;
        } else if constexpr (std::is_signed_v<D>) {
            if (b == 0 || b == -1) return 0;
            D r = a % b;
            if (r != 0 && ((r < 0) != (b < 0))) r += b;
            return r;
        } else {
            return b == 0 ? 0 : a % b;
        }
    }
};

struct Maximum {
    template <typename D>
    D operator()(D a, D b) const {
        if constexpr (is_float_v<D>) {
            if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
        }
        return a > b ? a : b;
    }
};
struct Minimum {
    template <typename D>
    D operator()(D a, D b) const {
        if constexpr (is_float_v<D>) {
            if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
        }
        return a < b ? a : b;
    }
};

struct Power {
    template <typename D>
    D operator()(D base, D exponent) const {
        if constexpr (is_float_v<D>) {
            return std::pow(base, exponent);
        } else {
            if constexpr (std::is_signed_v<D>) {
                if (exponent < 0) {
                    if (base == 1) return 1;
                    if (base == -1) return (exponent & 1) ? -1 : 1;
                    return 0;
                }
            }
            uint64_t result = 1;
            uint64_t b = static_cast<uint64_t>(base);
            uint64_t e = static_cast<uint64_t>(exponent);
            while (e != 0) {
                if (e & 1) result *= b;
                b *= b;
                e >>= 1;
            }
            return static_cast<D>(result);
        }
    }
};

struct LogAddExp {
    template <typename D>
    D operator()(D a, D b) const {
        if constexpr (is_float_v<D>) {
            if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
            const float maxValue = a > b ? a : b;
            const float minValue = a > b ? b : a;
            if (minValue == -std::numeric_limits<float>::infinity() ||
                maxValue == std::numeric_limits<float>::infinity()) {
                return maxValue;
            }
            return maxValue + std::log1p(std::exp(minValue - maxValue));
        } else {
            return a > b ? a : b;  // never used: the operation runs on floats
        }
    }
};

struct Equal {
    template <typename D>
    D operator()(D a, D b) const {
        return a == b;
    }
};
struct NaNEqual {
    template <typename D>
    D operator()(D a, D b) const {
        if constexpr (is_float_v<D>) {
            return a == b || (std::isnan(a) && std::isnan(b));
        } else {
            return a == b;
        }
    }
};
struct NotEqual {
    template <typename D>
    D operator()(D a, D b) const {
        return a != b;
    }
};
struct Greater {
    template <typename D>
    D operator()(D a, D b) const {
        return a > b;
    }
};
struct GreaterEqual {
    template <typename D>
    D operator()(D a, D b) const {
        return a >= b;
    }
};
struct Less {
    template <typename D>
    D operator()(D a, D b) const {
        return a < b;
    }
};
struct LessEqual {
    template <typename D>
    D operator()(D a, D b) const {
        return a <= b;
    }
};
struct LogicalAnd {
    template <typename D>
    D operator()(D a, D b) const {
        return (a != 0) && (b != 0);
    }
};
struct LogicalOr {
    template <typename D>
    D operator()(D a, D b) const {
        return (a != 0) || (b != 0);
    }
};

// Inverse error function: a rational first guess refined by two Newton steps.
inline float erfinv(float y) {
    if (std::isnan(y) || y < -1.0f || y > 1.0f) return std::numeric_limits<float>::quiet_NaN();
    if (y == 1.0f) return std::numeric_limits<float>::infinity();
    if (y == -1.0f) return -std::numeric_limits<float>::infinity();
    const double x = y;
    double w = -std::log((1.0 - x) * (1.0 + x));
    double p;
    if (w < 5.0) {
        w -= 2.5;
        p = 2.81022636e-08;
        p = 3.43273939e-07 + p * w;
        p = -3.5233877e-06 + p * w;
        p = -4.39150654e-06 + p * w;
        p = 0.00021858087 + p * w;
        p = -0.00125372503 + p * w;
        p = -0.00417768164 + p * w;
        p = 0.246640727 + p * w;
        p = 1.50140941 + p * w;
    } else {
        w = std::sqrt(w) - 3.0;
        p = -0.000200214257;
        p = 0.000100950558 + p * w;
        p = 0.00134934322 + p * w;
        p = -0.00367342844 + p * w;
        p = 0.00573950773 + p * w;
        p = -0.0076224613 + p * w;
        p = 0.00943887047 + p * w;
        p = 1.00167406 + p * w;
        p = 2.83297682 + p * w;
    }
    double r = p * x;
    constexpr double twoOverSqrtPi = 1.1283791670955126;
    for (int i = 0; i < 2; ++i) {
        const double err = std::erf(r) - x;
        r -= err / (twoOverSqrtPi * std::exp(-r * r));
    }
    return static_cast<float>(r);
}

}  // namespace tensor::kernels::ops
