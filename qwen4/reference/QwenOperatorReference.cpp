// Plain float64 loops of the Qwen4 layer operators.
#include "qwen4/reference/QwenOperatorReference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace corvane::qwenreference {

// Computes a layer's operators over flat row-major doubles: norms, unpacking of quantised rows,
// matrix products, greedy choice, the gated DeltaNet recurrence and rotary embedding. The bfloat16
// rounding is a separate step that the other functions apply between operations when asked.
// deltaNetForward combines most of this: projections, a causal convolution, then a memory update
// per head. No globals are shared; what must survive between calls sits in the DeltaNetState the
// caller passes in.
double roundToBFloat16(double value) {
    const auto single = static_cast<float>(value);
    // NaN leaves early because the integer addition below would damage it: 0x7FFFFFFF plus 0x8000
    // carries into the sign bit and would come out as negative zero.
    if (std::isnan(single)) return value;
    auto bits = std::bit_cast<std::uint32_t>(single);
    // Adds just under half a step of the kept 16 bits, plus one when the lowest kept bit is odd,
    // so ties go to even: 0x3F808000 gives 0x3F80 and 0x3F818000 gives 0x3F82. A carry out of the
    // mantissa correctly raises the exponent.
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<double>(std::bit_cast<float>(bits & 0xFFFF0000u));
}

std::vector<double> roundedToBFloat16(std::vector<double> values, bool bfloat16) {
    if (bfloat16) {
        for (double& v : values) v = roundToBFloat16(v);
    }
    return values;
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
            // The weight is indexed by column in the full row, not by place in the group: with
            // width 4 and groups of 2, start 6 and i 1 take weight[3].
            const auto column = static_cast<std::int64_t>((start + i) % static_cast<size_t>(width));
            const double w = offsetOne ? 1.0 + weight[column] : weight[column];
            out[start + i] = x[start + i] * scale * w;
        }
    }
    return out;
}

std::vector<double> roundedRMSNorm(const std::vector<double>& x, std::int64_t width, const std::vector<double>& weight,
                                   bool offsetOne, std::optional<std::int64_t> group, double eps, bool bfloat16) {
    if (!bfloat16) return rmsNorm(x, width, weight, offsetOne, group, eps);
    if (offsetOne || !group) return roundedToBFloat16(rmsNorm(x, width, weight, offsetOne, group, eps), true);
    // A weight of ones gives the bare normalised values, which are rounded before the real weight
    // multiplies them; scaling first and rounding once could change the last bit.
    std::vector<double> normed =
        roundedToBFloat16(rmsNorm(x, width, std::vector<double>(weight.size(), 1.0), false, group, eps), true);
    for (std::size_t i = 0; i < normed.size(); ++i)
        normed[i] = roundToBFloat16(normed[i] * weight[i % static_cast<std::size_t>(width)]);
    return normed;
}

double bfloat16At(const std::uint8_t* p) {
    // The two bytes become the upper half of a float32 whose lower half is zero, so 0x80, 0x3F
    // reads as 0x3F800000, which is 1.0.
    const std::uint32_t bits = (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8) << 16;
    return static_cast<double>(std::bit_cast<float>(bits));
}

std::vector<double> affineRows(const std::vector<std::uint8_t>& packed, const std::vector<std::uint8_t>& scales,
                               const std::vector<std::uint8_t>& biases, std::int64_t rows, std::int64_t values,
                               std::int64_t bits, std::int64_t groupSize, bool bfloat16) {
    if (groupSize < 1 || values % groupSize != 0) throw std::invalid_argument("affineRows reference: bad byte counts");
    const std::int64_t rowBytes = values * bits / 8;
    const std::int64_t groups = values / groupSize;
    if (static_cast<std::int64_t>(packed.size()) != rows * rowBytes ||
        static_cast<std::int64_t>(scales.size()) != rows * groups * 2 || biases.size() != scales.size()) {
        throw std::invalid_argument("affineRows reference: bad byte counts");
    }
    std::vector<double> out(static_cast<size_t>(rows * values));
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint8_t* codes = packed.data() + r * rowBytes;
        for (std::int64_t group = 0; group < groups; ++group) {
            // A group's scale and bias are read once for its codes; each code is read a byte's run at a time.
            const auto g = static_cast<size_t>((r * groups + group) * 2);
            const double scale = bfloat16At(scales.data() + g);
            const double bias = bfloat16At(biases.data() + g);
            for (std::int64_t c = group * groupSize; c < (group + 1) * groupSize; ++c) {
                std::uint64_t q = 0;
                // Each pass takes the rest of the current byte or of the code, whichever is
                // shorter. With 5-bit codes, code 1 starts at bit 5: 3 bits come from byte 0, then
                // 2 from byte 1, placed above the first 3.
                for (std::int64_t got = 0; got < bits;) {
                    const std::int64_t at = c * bits + got;
                    const std::int64_t shift = at % 8;
                    const std::int64_t take = std::min<std::int64_t>(8 - shift, bits - got);
                    q |= static_cast<std::uint64_t>((codes[at / 8] >> shift) & ((1u << take) - 1u)) << got;
                    got += take;
                }
                const double scaled = scale * static_cast<double>(q);
                out[static_cast<size_t>(r * values + c)] =
                    bfloat16 ? roundToBFloat16(roundToBFloat16(scaled) + bias) : scaled + bias;
            }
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
    // A trailing run shorter than width is ignored, and width must be positive for the loop to
    // advance.
    for (size_t start = 0; start + static_cast<size_t>(width) <= logits.size(); start += static_cast<size_t>(width)) {
        std::int64_t best = 0;
        for (std::int64_t j = 1; j < width; ++j) {
            if (logits[start + static_cast<size_t>(best)] < logits[start + static_cast<size_t>(j)]) best = j;
        }
        tokens.push_back(best);
    }
    return tokens;
}

// The projections depend only on x and are computed for the whole block, but positions then run
// strictly in order because each updates the memory the next one reads. On entry convInputs must
// hold K-1 rows and recurrent all Hv * Dk * Dv values; neither is sized here.
std::vector<double> deltaNetForward(const DeltaNetLayer& l, const std::vector<double>& x, DeltaNetState& state,
                                    bool bfloat16) {
    const auto round = [bfloat16](double v) { return bfloat16 ? roundToBFloat16(v) : v; };
    const std::int64_t H = l.hidden, Hk = l.keyHeads, Hv = l.valueHeads, Dk = l.keyHeadDim, Dv = l.valueHeadDim,
                       K = l.convKernel;
    // Each convolution row holds queries, then keys, then values. With Hk = 2, Dk = 4, Hv = 4 and
    // Dv = 8, keys start at 8, values at 16, and C is 48.
    const std::int64_t keyDim = Hk * Dk, V = Hv * Dv, C = 2 * keyDim + V;
    const auto T = static_cast<std::int64_t>(x.size()) / H;
    const auto qkv = roundedToBFloat16(matmulTransposed(x, l.inProjQKV, H), bfloat16);
    const auto z = roundedToBFloat16(matmulTransposed(x, l.inProjZ, H), bfloat16);
    const auto b = roundedToBFloat16(matmulTransposed(x, l.inProjB, H), bfloat16);
    const auto a = roundedToBFloat16(matmulTransposed(x, l.inProjA, H), bfloat16);
    // Window rows: the carried K-1 rows, then this block's.
    std::vector<double> window = state.convInputs;
    window.insert(window.end(), qkv.begin(), qkv.end());
    std::vector<double> out(static_cast<size_t>(T * H));
    auto& S = state.recurrent;
    const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (std::int64_t t = 0; t < T; ++t) {
        std::vector<double> c(static_cast<size_t>(C));
        for (std::int64_t ch = 0; ch < C; ++ch) {
            double acc = 0;
            // Kernel column K-1 weights the current position (window row t + K - 1).
            for (std::int64_t j = 0; j < K; ++j) acc += window[(t + j) * C + ch] * l.conv[ch * K + j];
            acc = round(acc);
            c[ch] = round(acc * sig(acc));
        }
        std::vector<double> o(static_cast<size_t>(V));
        for (std::int64_t h = 0; h < Hv; ++h) {
            // Several value heads can share one query and key head: with Hv = 4 and Hk = 2, value
            // heads 0 and 1 use key head 0, and 2 and 3 use key head 1. Hv must be at least Hk, or
            // the divisor is zero.
            const std::int64_t kh = h / (Hv / Hk);
            double qn = 0, kn = 0;
            for (std::int64_t d = 0; d < Dk; ++d) {
                qn += c[kh * Dk + d] * c[kh * Dk + d];
                kn += c[keyDim + kh * Dk + d] * c[keyDim + kh * Dk + d];
            }
            std::vector<double> q(Dk), k(Dk);
            for (std::int64_t d = 0; d < Dk; ++d) {
                // Only the query is also divided by sqrt(Dk); the key stays near unit length,
                // which the update of M relies on.
                q[d] = c[kh * Dk + d] / std::sqrt(qn + 1e-6) / std::sqrt(static_cast<double>(Dk));
                k[d] = c[keyDim + kh * Dk + d] / std::sqrt(kn + 1e-6);
            }
            const double y = a[t * Hv + h] + l.dtBias[h];
            // Equals log(1 + exp(y)) without overflow: for y = 1000 it gives 1000, where the
            // direct form would reach infinity.
            const double softplus = std::max(y, 0.0) + std::log1p(std::exp(-std::abs(y)));
            const double decay = std::exp(-std::exp(l.aLog[h]) * softplus);
            const double beta = round(sig(b[t * Hv + h]));
            double* M = S.data() + h * Dk * Dv;
            // The old memory fades before it is read, so the correction below is measured against
            // the decayed content. softplus is never negative, so decay cannot exceed 1.
            for (std::int64_t i = 0; i < Dk * Dv; ++i) M[i] *= decay;
            for (std::int64_t e = 0; e < Dv; ++e) {
                double kv = 0;
                for (std::int64_t d = 0; d < Dk; ++d) kv += k[d] * M[d * Dv + e];
                // The memory moves from what this key recalls toward the new value by the share
                // beta. If kv is 2, the value 6 and beta 0.5, delta is 2 and the same unit key
                // then recalls about 4.
                const double delta = (c[2 * keyDim + h * Dv + e] - kv) * beta;
                for (std::int64_t d = 0; d < Dk; ++d) M[d * Dv + e] += k[d] * delta;
            }
            double ms = 0;
            for (std::int64_t e = 0; e < Dv; ++e) {
                double v = 0;
                // Reading after the update lets a position's output include its own value.
                for (std::int64_t d = 0; d < Dk; ++d) v += q[d] * M[d * Dv + e];
                o[h * Dv + e] = round(v);
                ms += o[h * Dv + e] * o[h * Dv + e];
            }
            const double scale = 1.0 / std::sqrt(ms / static_cast<double>(Dv) + l.eps);
            for (std::int64_t e = 0; e < Dv; ++e) {
                if (bfloat16) {
                    const double normed = round(round(l.normWeight[e]) * round(o[h * Dv + e] * scale));
                    o[h * Dv + e] = round(normed * sig(z[t * V + h * Dv + e]));
                } else {
                    o[h * Dv + e] = l.normWeight[e] * o[h * Dv + e] * scale * sig(z[t * V + h * Dv + e]);
                }
            }
        }
        const auto row = roundedToBFloat16(matmulTransposed(o, l.outProj, V), bfloat16);
        std::copy(row.begin(), row.end(), out.begin() + t * H);
    }
    // The window begins with the carried rows, so its last K-1 rows exist even for a short block:
    // with K = 4 and T = 1, the oldest carried row drops out and the new one joins.
    state.convInputs.assign(window.end() - (K - 1) * C, window.end());
    return out;
}

std::vector<double> rotateHalves(const std::vector<double>& x, const std::vector<std::int64_t>& positions,
                                 std::int64_t width, std::int64_t rotary, double theta) {
    std::vector<double> out = x;
    // Rows of one position lie together: 2 positions of 4 rows of width 8 give 32 values each, so
    // start 40 belongs to positions[1]. positions must not be empty.
    const size_t perPosition = x.size() / positions.size();
    const std::int64_t half = rotary / 2;
    for (size_t start = 0; start < x.size(); start += static_cast<size_t>(width)) {
        // The tables as the model makes them: exponent and inverse frequency in float32, the power in
        // double, the angle a float32 product, its cosine and sine taken in double and kept as float32.
        const auto position = static_cast<float>(positions[start / perPosition]);
        for (std::int64_t i = 0; i < half; ++i) {
            const float exponent = static_cast<float>(2 * i) / static_cast<float>(rotary);
            const float frequency = 1.0f / static_cast<float>(std::pow(theta, static_cast<double>(exponent)));
            const float angle = position * frequency;
            const double cosine = static_cast<float>(std::cos(static_cast<double>(angle)));
            const double sine = static_cast<float>(std::sin(static_cast<double>(angle)));
            const double a = x[start + i], b = x[start + half + i];
            out[start + i] = a * cosine - b * sine;
            out[start + half + i] = b * cosine + a * sine;
        }
    }
    return out;
}

}  // namespace corvane::qwenreference
