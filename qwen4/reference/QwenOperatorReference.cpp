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

double bfloat16At(const std::uint8_t* p) {
    const std::uint32_t bits = (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8) << 16;
    return static_cast<double>(std::bit_cast<float>(bits));
}

std::vector<double> affineRows(const std::vector<std::uint8_t>& packed, const std::vector<std::uint8_t>& scales,
                               const std::vector<std::uint8_t>& biases, std::int64_t rows, std::int64_t values,
                               std::int64_t bits, std::int64_t groupSize) {
    const std::int64_t rowBytes = values * bits / 8;
    const std::int64_t groups = values / groupSize;
    if (static_cast<std::int64_t>(packed.size()) != rows * rowBytes ||
        static_cast<std::int64_t>(scales.size()) != rows * groups * 2 || biases.size() != scales.size()) {
        throw std::invalid_argument("affineRows reference: bad byte counts");
    }
    std::vector<double> out(static_cast<size_t>(rows * values));
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint8_t* codes = packed.data() + r * rowBytes;
        for (std::int64_t c = 0; c < values; ++c) {
            std::uint64_t q = 0;
            for (std::int64_t bit = 0; bit < bits; ++bit) {
                const std::int64_t at = c * bits + bit;
                q |= static_cast<std::uint64_t>((codes[at / 8] >> (at % 8)) & 1) << bit;
            }
            const auto g = static_cast<size_t>((r * groups + c / groupSize) * 2);
            out[static_cast<size_t>(r * values + c)] =
                bfloat16At(scales.data() + g) * static_cast<double>(q) + bfloat16At(biases.data() + g);
        }
    }
    return out;
}

std::vector<double> matmulTransposed(const std::vector<double>& x, const std::vector<double>& w, std::int64_t in) {
    const auto T = static_cast<std::int64_t>(x.size()) / in;
    const auto out = static_cast<std::int64_t>(w.size()) / in;
    std::vector<double> y(static_cast<size_t>(T * out));
    for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t o = 0; o < out; ++o) {
            double sum = 0;
            for (std::int64_t i = 0; i < in; ++i) sum += x[t * in + i] * w[o * in + i];
            y[static_cast<size_t>(t * out + o)] = sum;
        }
    }
    return y;
}

std::vector<std::int64_t> greedy(const std::vector<double>& logits, std::int64_t width) {
    std::vector<std::int64_t> tokens;
    for (size_t start = 0; start + static_cast<size_t>(width) <= logits.size(); start += static_cast<size_t>(width)) {
        std::int64_t best = 0;
        for (std::int64_t j = 1; j < width; ++j) {
            if (logits[start + static_cast<size_t>(best)] < logits[start + static_cast<size_t>(j)]) best = j;
        }
        tokens.push_back(best);
    }
    return tokens;
}

}  // namespace corvane::qwenreference
