// Plain float64 loops of the Qwen4 layer operators.
#include "qwen4/reference/QwenOperatorReference.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>

namespace corvane::qwenreference {

double roundToBFloat16(double value) {
    const auto single = static_cast<float>(value);
    if (std::isnan(single)) return value;
    auto bits = std::bit_cast<std::uint32_t>(single);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<double>(std::bit_cast<float>(bits & 0xFFFF0000u));
}

std::vector<double> rmsNorm(const std::vector<double>& x, std::int64_t width, const std::vector<double>& weight,
                            bool offsetOne, std::optional<std::int64_t> group, double eps) {
    const std::int64_t g = group.value_or(width);
    if (width < 1 || g < 1 || width % g != 0 || static_cast<std::int64_t>(weight.size()) != width ||
        static_cast<std::int64_t>(x.size()) % width != 0) {
        throw std::invalid_argument("rmsNorm reference: bad geometry");
    }
    std::vector<double> out(x.size());
    for (size_t start = 0; start < x.size(); start += static_cast<size_t>(g)) {
        double sum = 0;
        for (std::int64_t i = 0; i < g; ++i) sum += x[start + i] * x[start + i];
        const double scale = 1.0 / std::sqrt(sum / static_cast<double>(g) + eps);
        for (std::int64_t i = 0; i < g; ++i) {
            const auto column = static_cast<std::int64_t>((start + i) % static_cast<size_t>(width));
            const double w = offsetOne ? 1.0 + weight[column] : weight[column];
            out[start + i] = x[start + i] * scale * w;
        }
    }
    return out;
}

}  // namespace corvane::qwenreference
