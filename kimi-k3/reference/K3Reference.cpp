/*
 * Computes attention, normalisation, activation, dequantisation and routing operators in double
 * precision with explicit loops. No function keeps state of its own: kdaStep and mlaExpanded take
 * the previous windows, recurrent state or cache by const reference and return the new ones beside
 * the output. A caller must therefore feed each step's state into the next step, with tokens in
 * their original order. Projections go through timesTransposed, which checks the input widths.
 * Element access through Matrix::at has no bounds check, so the other shapes are preconditions
 * that the caller keeps.
 */
#include "kimi-k3/reference/K3Reference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace corvane::k3reference {

namespace {

// Extents and loop counters stay signed so that differences such as kernel - 1 behave as ordinary
// numbers, and the conversion happens only at a subscript or size. A negative value would wrap to
// a huge index.
std::size_t index(std::int64_t value) { return static_cast<std::size_t>(value); }

// Magnitudes of the E2M1 codes 0..7; bit 3 is the sign.
constexpr double e2m1Magnitudes[8] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};

// The exponent is biased by 127: byte 127 gives 1, byte 130 gives 8 and byte 0 gives 2^-127, which
// a double still holds exactly.
double e8m0Scale(std::uint8_t s) {
    if (s == 255) return std::numeric_limits<double>::infinity();
    return std::ldexp(1.0, static_cast<int>(s) - 127);
}

// Depthwise causal convolution of projected rows [T, C] over the window's newest K-1 columns;
// returns the SiLU outputs and the new window.
Matrix convolve(const Matrix& projected, const Matrix& taps, const Matrix& window, Matrix& newWindow) {
    // The history and the new rows are laid end to end so that one loop serves the first tokens
    // and the later ones alike. With K = 4 and two tokens, padded has five rows: 0..2 are history
    // and 3..4 are new. Output 0 reads rows 0..3 and output 1 reads rows 1..4.
    const std::int64_t tokens = projected.rows;
    const std::int64_t channels = projected.cols;
    const std::int64_t kernel = taps.cols;
    // padded row p: p < K-1 from the window's columns 1..K-1, then the projected rows.
    Matrix padded = Matrix::zeros(tokens + kernel - 1, channels);
    // Column 0 of the window is left out because the first new output reaches back only K-1
    // inputs. The window is [channel, time] while padded is [time, channel], hence the exchanged
    // indices.
    for (std::int64_t p = 0; p < kernel - 1; ++p) {
        for (std::int64_t c = 0; c < channels; ++c) padded.at(p, c) = window.at(c, p + 1);
    }
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t c = 0; c < channels; ++c) padded.at(kernel - 1 + t, c) = projected.at(t, c);
    }
    Matrix y = Matrix::zeros(tokens, channels);
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t c = 0; c < channels; ++c) {
            double sum = 0;
            // Tap K-1 falls on row t + K-1, which is token t itself, so an output depends on no
            // later token.
            for (std::int64_t i = 0; i < kernel; ++i) sum += padded.at(t + i, c) * taps.at(c, i);
            y.at(t, c) = silu(sum);
        }
    }
    // The last K rows of padded become the next window, which also holds for a step shorter than
    // the kernel: with K = 4 and one token, rows 0..3 are three old inputs and the new one. There
    // must be at least one token, since the copy starts at row tokens - 1.
    newWindow = Matrix::zeros(channels, kernel);
    for (std::int64_t i = 0; i < kernel; ++i) {
        for (std::int64_t c = 0; c < channels; ++c) newWindow.at(c, i) = padded.at(tokens - 1 + i, c);
    }
    return y;
}

}  // namespace

Matrix Matrix::zeros(std::int64_t rows, std::int64_t cols) {
    return Matrix{rows, cols, std::vector<double>(index(rows * cols), 0.0)};
}

// Rows lie one after another in values, so a range of rows is one contiguous copy. The caller
// keeps first + count within rows.
Matrix Matrix::rowRange(std::int64_t first, std::int64_t count) const {
    Matrix out = zeros(count, cols);
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first * cols), index(count * cols), out.values.begin());
    return out;
}

Matrix Matrix::stacked(const Matrix& below) const {
    // An empty side is returned before the widths are compared, so a default 0 x 0 matrix can
    // start a cache that mlaExpanded then grows.
    if (rows == 0) return below;
    if (below.rows == 0) return *this;
    if (below.cols != cols) throw std::invalid_argument("stacked matrices differ in width");
    Matrix out{rows + below.rows, cols, values};
    out.values.insert(out.values.end(), below.values.begin(), below.values.end());
    return out;
}

// Each output is the dot product of a row of x with a row of w, so weights stored as [out, in] are
// used as they lie. For example, x [5, 8] and w [3, 8] give [5, 3].
Matrix timesTransposed(const Matrix& x, const Matrix& w) {
    if (x.cols != w.cols) throw std::invalid_argument("x·wᵀ needs equal input widths");
    Matrix out = Matrix::zeros(x.rows, w.rows);
    for (std::int64_t r = 0; r < x.rows; ++r) {
        for (std::int64_t o = 0; o < w.rows; ++o) {
            double sum = 0;
            for (std::int64_t i = 0; i < x.cols; ++i) sum += x.at(r, i) * w.at(o, i);
            out.at(r, o) = sum;
        }
    }
    return out;
}

// For a very negative x the exponential becomes infinite and the quotient is 0, so a finite input
// gives no NaN.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Uses log(1 + e^x) = max(x, 0) + log(1 + e^-|x|), whose exponent is at most 0. An x of 1000 gives
// 1000 where the direct form would overflow, and x = 0 gives log 2.
double softplus(double x) { return std::max(x, 0.0) + std::log1p(std::exp(-std::fabs(x))); }

double silu(double x) { return x * sigmoid(x); }

// The eps is added to the mean square inside the root, so with a positive eps an all-zero row
// stays zero rather than dividing by zero. For the row [3, 4] the mean square is 12.5, and unit
// weights give about [0.849, 1.131]. The weight needs one entry per column.
Matrix rmsNorm(const Matrix& x, const std::vector<double>& weight, double eps) {
    Matrix out = x;
    for (std::int64_t r = 0; r < x.rows; ++r) {
        double squares = 0;
        for (std::int64_t c = 0; c < x.cols; ++c) squares += x.at(r, c) * x.at(r, c);
        const double inverse = 1.0 / std::sqrt(squares / static_cast<double>(x.cols) + eps);
        for (std::int64_t c = 0; c < x.cols; ++c) out.at(r, c) = weight[index(c)] * (x.at(r, c) * inverse);
    }
    return out;
}

Matrix situGated(const Matrix& gate, const Matrix& up, double beta, std::optional<double> linearBeta) {
    Matrix out = gate;
    for (std::size_t i = 0; i < gate.values.size(); ++i) {
        // The gate part levels off at beta for large a and goes to 0 for very negative a. Both
        // betas are divisors and must not be zero.
        const double a = gate.values[i];
        const double u = up.values[i];
        const double s = beta * std::tanh(a / beta) * sigmoid(a);
        const double l = linearBeta ? *linearBeta * std::tanh(u / *linearBeta) : u;
        out.values[i] = s * l;
    }
    return out;
}

Matrix decodeMXFP4(const std::vector<std::uint32_t>& packed, const std::vector<std::uint8_t>& scales,
                   std::int64_t outFeatures, std::int64_t inFeatures) {
    // The loops below index both arrays unchecked, so the sizes are settled first. A 2 x 64 matrix
    // needs 16 words and 4 scale bytes.
    if (inFeatures % 32 != 0 || packed.size() != index(outFeatures * inFeatures / 8) ||
        scales.size() != index(outFeatures * inFeatures / 32)) {
        throw std::invalid_argument("MXFP4 arrays do not match the declared shape");
    }
    Matrix out = Matrix::zeros(outFeatures, inFeatures);
    for (std::int64_t r = 0; r < outFeatures; ++r) {
        for (std::int64_t block = 0; block < inFeatures / 32; ++block) {
            // The sixteen values of a block's scale, each code's value times the scale, made once per
            // block of 32 codes rather than once per code (the scale's power of two is most of the cost).
            const double scale = e8m0Scale(scales[index(r * (inFeatures / 32) + block)]);
            std::array<double, 16> decoded{};
            for (unsigned code = 0; code < 16; ++code) {
                // The low three bits pick the magnitude and bit 3 negates it. Code 13 is binary
                // 1101, so it takes entry 5, which is 3.0, and becomes -3.0; under scale byte 126,
                // a factor of 0.5, it decodes to -1.5.
                const double magnitude = e2m1Magnitudes[code & 7u];
                const double value = (code & 8u) != 0 ? -magnitude : magnitude;
                decoded[code] = value * scale;  // a zero code under scale 255 gives NaN, as 0 × infinity does
            }
            for (std::int64_t j = 32 * block; j < 32 * (block + 1); ++j) {
                // For j = 37 in row 0 the word is 37 / 8 = 4 and the code is number 5 in it, bits
                // 20..23, under the scale of block 1.
                const std::uint32_t word = packed[index(r * (inFeatures / 8) + j / 8)];
                out.at(r, j) = decoded[(word >> (4 * (j % 8))) & 0xFu];
            }
        }
    }
    return out;
}

// Zero windows make the first tokens convolve as if zeros came before them, and the recurrent part
// holds one headDim x headDim matrix per head.
KDAState kdaZeroState(std::int64_t heads, std::int64_t headDim, std::int64_t kernel) {
    const std::int64_t channels = heads * headDim;
    return KDAState{Matrix::zeros(channels, kernel), Matrix::zeros(channels, kernel), Matrix::zeros(channels, kernel),
                    std::vector<double>(index(heads * headDim * headDim), 0.0)};
}

double kdaLogDecay(double gate, double aLog, double dtBias, std::optional<double> lowerBound) {
    // The result is a logarithm that kdaStep exponentiates. With a negative bound it lies between
    // the bound and 0, so the decay cannot fall below exp(bound); without one it has no floor. For
    // gate + dtBias = 0 and aLog = 0, a bound of -8 gives -4, while no bound gives -log 2, a decay
    // of one half.
    const double z = gate + dtBias;
    const double a = std::exp(aLog);
    if (lowerBound) return *lowerBound * sigmoid(a * z);
    return -a * softplus(z);
}

KDAStep kdaStep(const Matrix& x, const KDAWeights& w, std::int64_t heads, std::int64_t headDim,
                std::optional<double> lowerBound, const KDAState& previous, double eps) {
    const std::int64_t tokens = x.rows;
    const std::int64_t dim = headDim;
    KDAStep step;
    // Each convolution writes its new window straight into the returned state, while previous is
    // only read.
    const Matrix q = convolve(timesTransposed(x, w.qProj), w.qConv, previous.convQ, step.state.convQ);
    const Matrix k = convolve(timesTransposed(x, w.kProj), w.kConv, previous.convK, step.state.convK);
    const Matrix v = convolve(timesTransposed(x, w.vProj), w.vConv, previous.convV, step.state.convV);
    // The decay gate passes through a narrow middle width g, from h to g by fAProj and from g to
    // one value per channel by fBProj.
    const Matrix gate = timesTransposed(timesTransposed(x, w.fAProj), w.fBProj);
    const Matrix betaRaw = timesTransposed(x, w.bProj);
    const Matrix outputGate = timesTransposed(x, w.gProj);
    // Computed in double and rounded to float32, as the operator states its scale.
    const double queryScale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim)));

    // Working state S[h][dk][dv], from the stored [H, Dv, Dk].
    std::vector<double> state(index(heads * dim * dim));
    // The working layout keeps all dv of one key channel together, the reverse of the stored
    // layout. The copy in here and the copy out at the end must stay mirror images, or the next
    // step would start from a transposed state.
    auto s = [&](std::int64_t h, std::int64_t dk, std::int64_t dv) -> double& {
        return state[index((h * dim + dk) * dim + dv)];
    };
    for (std::int64_t h = 0; h < heads; ++h) {
        for (std::int64_t dv = 0; dv < dim; ++dv) {
            for (std::int64_t dk = 0; dk < dim; ++dk)
                s(h, dk, dv) = previous.recurrent[index((h * dim + dv) * dim + dk)];
        }
    }

    Matrix normed = Matrix::zeros(tokens, heads * dim);
    std::vector<double> qn(index(dim)), kn(index(dim)), decay(index(dim)), prediction(index(dim)), o(index(dim));
    // Tokens must run in order because each one reads the state its predecessor left. Heads touch
    // separate blocks of the state and do not affect one another. For each token the order is
    // decay, predict, correct, read.
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t h = 0; h < heads; ++h) {
            const std::int64_t base = h * dim;
            double qSquares = 0, kSquares = 0;
            for (std::int64_t d = 0; d < dim; ++d) {
                qSquares += q.at(t, base + d) * q.at(t, base + d);
                kSquares += k.at(t, base + d) * k.at(t, base + d);
            }
            // The constant inside the root keeps an all-zero query or key from dividing by zero.
            // It is separate from eps, which serves only the output norm below.
            const double qInverse = 1.0 / std::sqrt(qSquares + 1e-6);
            const double kInverse = 1.0 / std::sqrt(kSquares + 1e-6);
            for (std::int64_t d = 0; d < dim; ++d) {
                qn[index(d)] = q.at(t, base + d) * qInverse * queryScale;
                kn[index(d)] = k.at(t, base + d) * kInverse;
                // Each key channel has its own decay: aLog is shared by the head, while the gate
                // and dtBias are per channel.
                decay[index(d)] = std::exp(
                    kdaLogDecay(gate.at(t, base + d), w.aLog[index(h)], w.dtBias[index(base + d)], lowerBound));
            }
            const double beta = sigmoid(betaRaw.at(t, h));
            // The old state fades before the prediction is made, so the correction below is
            // measured against the decayed state.
            for (std::int64_t dk = 0; dk < dim; ++dk) {
                for (std::int64_t dv = 0; dv < dim; ++dv) s(h, dk, dv) *= decay[index(dk)];
            }
            // Reads what the state now returns for this key. The sums must be complete before the
            // next loop changes the state they are taken from.
            for (std::int64_t dv = 0; dv < dim; ++dv) {
                double sum = 0;
                for (std::int64_t dk = 0; dk < dim; ++dk) sum += kn[index(dk)] * s(h, dk, dv);
                prediction[index(dv)] = sum;
            }
            // Moves the state's answer for this key toward the new value by the share beta. With a
            // key of nearly unit length, a prediction of 2, a value of 6 and beta = 0.25, the
            // state afterwards answers about 3.
            for (std::int64_t dk = 0; dk < dim; ++dk) {
                for (std::int64_t dv = 0; dv < dim; ++dv) {
                    s(h, dk, dv) += beta * kn[index(dk)] * (v.at(t, base + dv) - prediction[index(dv)]);
                }
            }
            double oSquares = 0;
            for (std::int64_t dv = 0; dv < dim; ++dv) {
                // The query reads after the update, so a token's output includes its own key and
                // value.
                double sum = 0;
                for (std::int64_t dk = 0; dk < dim; ++dk) sum += qn[index(dk)] * s(h, dk, dv);
                o[index(dv)] = sum;
                oSquares += sum * sum;
            }
            // This is an RMS norm over one head's channels, with the same headDim weights used for
            // each head, followed by the sigmoid output gate.
            const double oInverse = 1.0 / std::sqrt(oSquares / static_cast<double>(dim) + eps);
            for (std::int64_t d = 0; d < dim; ++d) {
                normed.at(t, base + d) =
                    o[index(d)] * oInverse * w.oNormWeight[index(d)] * sigmoid(outputGate.at(t, base + d));
            }
        }
    }
    step.output = timesTransposed(normed, w.oProj);
    step.state.recurrent.assign(index(heads * dim * dim), 0.0);
    for (std::int64_t h = 0; h < heads; ++h) {
        for (std::int64_t dv = 0; dv < dim; ++dv) {
            for (std::int64_t dk = 0; dk < dim; ++dk)
                step.state.recurrent[index((h * dim + dv) * dim + dk)] = s(h, dk, dv);
        }
    }
    return step;
}

MLAStep mlaExpanded(const Matrix& x, const MLAWeights& w, std::int64_t nopeDim, std::int64_t ropeDim,
                    std::int64_t valueDim, std::int64_t latentRank, bool useOutputGate, double eps,
                    const MLACache& cache) {
    const std::int64_t tokens = x.rows;
    const std::int64_t queryWidth = nopeDim + ropeDim;
    const Matrix queries = timesTransposed(rmsNorm(timesTransposed(x, w.qAProj), w.qALayerNorm, eps), w.qBProj);
    // The head count is not passed in but follows from the width: 6 query columns with nopeDim 2
    // and ropeDim 1 make 2 heads.
    const std::int64_t heads = queries.cols / queryWidth;
    const Matrix kv = timesTransposed(x, w.kvAProjWithMQA);
    Matrix latent = Matrix::zeros(tokens, latentRank);
    Matrix shared = Matrix::zeros(tokens, ropeDim);
    // One projection carries two things: the first latentRank columns are the latent, and the next
    // ropeDim columns are the key part shared by the heads.
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t c = 0; c < latentRank; ++c) latent.at(t, c) = kv.at(t, c);
        for (std::int64_t c = 0; c < ropeDim; ++c) shared.at(t, c) = kv.at(t, latentRank + c);
    }
    MLAStep step;
    // Only the new rows are normalised here because cached rows were normalised when they were
    // added; normalising the whole stack would do it twice.
    step.cache.latents = cache.latents.stacked(rmsNorm(latent, w.kvALayerNorm, eps));
    step.cache.sharedKeys = cache.sharedKeys.stacked(shared);
    const std::int64_t positions = step.cache.latents.rows;
    const std::int64_t cached = positions - tokens;
    // Keys and values are expanded again from all cached latents on each step, so the cache
    // carries just the latents and the shared keys.
    const Matrix expanded = timesTransposed(step.cache.latents, w.kvBProj);  // [S, n·(F+Dv)]
    // Computed in double and rounded to float32, as the operator states its scale.
    const double scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(queryWidth)));

    Matrix attention = Matrix::zeros(tokens, heads * valueDim);
    std::vector<double> scores(index(positions));
    for (std::int64_t h = 0; h < heads; ++h) {
        // Each head owns nopeDim key columns followed by valueDim value columns in the expanded
        // matrix.
        const std::int64_t keyBase = h * (nopeDim + valueDim);
        for (std::int64_t i = 0; i < tokens; ++i) {
            // With 5 cached positions, query 2 of this step sees positions 0..7, the last of which
            // is its own.
            const std::int64_t visible = cached + i;  // last key position query i may see
            double best = -std::numeric_limits<double>::infinity();
            for (std::int64_t j = 0; j <= visible; ++j) {
                double dot = 0;
                for (std::int64_t c = 0; c < nopeDim; ++c) {
                    dot += queries.at(i, h * queryWidth + c) * expanded.at(j, keyBase + c);
                }
                // The shared key has no head offset: the same columns meet each head's own query
                // part.
                for (std::int64_t c = 0; c < ropeDim; ++c) {
                    dot += queries.at(i, h * queryWidth + nopeDim + c) * step.cache.sharedKeys.at(j, c);
                }
                scores[index(j)] = dot * scale;
                best = std::max(best, scores[index(j)]);
            }
            double total = 0;
            for (std::int64_t j = 0; j <= visible; ++j) {
                // Subtracting the largest score makes the largest exponent 0, so for finite scores
                // nothing overflows and the total is at least 1.
                scores[index(j)] = std::exp(scores[index(j)] - best);
                total += scores[index(j)];
            }
            for (std::int64_t c = 0; c < valueDim; ++c) {
                double sum = 0;
                for (std::int64_t j = 0; j <= visible; ++j) {
                    sum += scores[index(j)] / total * expanded.at(j, keyBase + nopeDim + c);
                }
                attention.at(i, h * valueDim + c) = sum;
            }
        }
    }
    // The gate acts on the joined head outputs, before oProj mixes the heads.
    if (useOutputGate) {
        const Matrix gate = timesTransposed(x, w.gProj);
        for (std::size_t e = 0; e < attention.values.size(); ++e) attention.values[e] *= sigmoid(gate.values[e]);
    }
    step.output = timesTransposed(attention, w.oProj);
    return step;
}

RouterChoice routeFromLogits(const Matrix& logits, const std::vector<double>& bias, std::int64_t k, bool renormalize,
                             double scalingFactor) {
    const std::int64_t experts = logits.cols;
    RouterChoice choice;
    choice.weights = Matrix::zeros(logits.rows, k);
    for (std::int64_t t = 0; t < logits.rows; ++t) {
        std::vector<double> scores(index(experts)), forChoice(index(experts));
        for (std::int64_t e = 0; e < experts; ++e) {
            scores[index(e)] = sigmoid(logits.at(t, e));
            // The bias affects only the ranking; the weights below are taken from scores, without
            // it.
            forChoice[index(e)] = scores[index(e)] + bias[index(e)];
        }
        std::vector<std::int64_t> order(index(experts));
        std::iota(order.begin(), order.end(), std::int64_t{0});
        // NaN needs its own rule because plain comparisons with it are all false, which would
        // break the consistent ordering std::sort requires. Ranking scores of 0.5, 0.7 and 0.7
        // gives the order 2, 1, 0.
        std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
            const double sa = forChoice[index(a)];
            const double sb = forChoice[index(b)];
            if (std::isnan(sa) != std::isnan(sb)) return std::isnan(sb);
            if (!std::isnan(sa) && sa != sb) return sa > sb;
            return a > b;
        });
        choice.ids.emplace_back(order.begin(), order.begin() + k);
        double sum = 0;
        for (std::int64_t i = 0; i < k; ++i) sum += scores[index(order[index(i)])];
        for (std::int64_t i = 0; i < k; ++i) {
            double weight = scores[index(order[index(i)])];
            // The small constant avoids 0 / 0 when all chosen scores are zero. Chosen scores 0.6
            // and 0.2 become 0.75 and 0.25 before scaling.
            if (k > 1 && renormalize) weight /= sum + 1e-20;
            choice.weights.at(t, i) = weight * scalingFactor;
        }
        // Compares the last expert chosen with the first one left out, so k must be at least 1 and
        // below the number of experts. Ranking scores of 0.8 and 0.6 give a margin of 0.2 / 0.8 =
        // 0.25; a value near 0 means a tiny numeric difference could change the choice.
        const double a = forChoice[index(order[index(k - 1)])];
        const double b = forChoice[index(order[index(k)])];
        const double m = std::fabs(b) >= std::fabs(a) ? std::fabs(b) : std::fabs(a);
        choice.relativeMargins.push_back(m > 0 ? (a - b) / m : 0.0);
    }
    return choice;
}

}  // namespace corvane::k3reference
