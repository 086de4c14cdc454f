/*
 * Computes the Engram and attention steps in plain float64 loops, rounding to bfloat16 at fixed
 * points, because the place of each rounding decides the last digits of the result. In
 * attentionBlock a token's queries read its window of key-value rows plus the compressed rows
 * chosen for it, and groupedOutput projects what they gather. publishedCompressedRows prepares
 * such compressed rows, and indexChoices picks among them by scoring queries against keys made
 * from the latents. Matrices with one row per token and head keep a token's heads adjacent, and -1
 * in an index row marks an empty entry.
 */
#include "deepseek-v41/reference/V41Operators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>

#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "deepseek-v41/reference/V41Quantization.hpp"

namespace corvane::v41reference {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Score order: greater first, NaN last, equal scores by lower index (stable).
std::vector<std::int64_t> rankedIndices(const std::vector<float>& scores) {
    std::vector<std::int64_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        const float x = scores[at(a)];
        const float y = scores[at(b)];
        // NaN needs its own branches: every > with NaN is false, which would make it equal to all
        // scores at once and break the ordering std::stable_sort requires.
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return x > y;
    });
    return order;
}

// A result kept in its input's type: rounded to bfloat16 when that input is bfloat16.
Matrix inInputType(Matrix m, bool bfloat16Input) {
    if (bfloat16Input)
        for (double& v : m.values) v = roundToBF16(v);
    return m;
}

}  // namespace

Matrix rmsNorm(const Matrix& x, const std::vector<double>& weight, double eps) {
    Matrix out = Matrix::zeros(x.rows, x.cols);
    for (std::int64_t r = 0; r < x.rows; ++r) {
        double squares = 0;
        for (std::int64_t c = 0; c < x.cols; ++c) squares += x.at(r, c) * x.at(r, c);
        const double inverse = 1.0 / std::sqrt(squares / static_cast<double>(x.cols) + eps);
        for (std::int64_t c = 0; c < x.cols; ++c) out.at(r, c) = weight[at(c)] * x.at(r, c) * inverse;
    }
    return out;
}

// The signed square root compresses large logits before the sigmoid: 4 gives sigmoid(2), about
// 0.881, and -4 gives 0.119. The floor of 1e-6 keeps the root at 0.001 or more, so a zero logit
// gates at about 0.50025, or 0.49975 for negative zero.
double engramGate(double logit) {
    const double s = std::sqrt(std::max(std::fabs(logit), 1e-6));
    return sigmoid(std::signbit(logit) ? -s : s);
}

// Each projected row holds M keys of D values, then one value row of D that the token's M streams
// share, so the projection must give (M + 1) · D columns. Queries are read from in.stream while
// the gated value is added to out, which starts as its copy.
Matrix engram(const EngramInputs& in) {
    const std::int64_t M = in.multiplicity;
    const std::int64_t D = in.stream.cols;
    const std::int64_t T = in.rows.rows;
    Matrix projected = fp8Linear(in.rows, in.keyValue);
    if (in.bfloat16Projection)
        for (double& v : projected.values) v = roundToBF16(v);
    Matrix out = in.stream;
    for (std::int64_t t = 0; t < T; ++t) {
        const bool live = in.liveness.empty() || in.liveness[at(t)];
        for (std::int64_t m = 0; m < M; ++m) {
            double qq = 0, kk = 0, dot = 0;
            for (std::int64_t d = 0; d < D; ++d) {
                const double q = in.stream.at(t * M + m, d);
                const double k = projected.at(t, m * D + d);
                qq += q * q;
                kk += k * k;
                dot += q * in.queryWeight.at(m, d) * in.keyWeight.at(m, d) * k;
            }
            const double logit = dot / std::sqrt(qq / static_cast<double>(D) + in.epsilon) /
                                 std::sqrt(kk / static_cast<double>(D) + in.epsilon) /
                                 std::sqrt(static_cast<double>(D));
            // Gate 0 leaves the stream rows of a token that is not live unchanged, provided the
            // projection is finite. An empty liveness list makes every token live.
            const double g = live ? engramGate(logit) : 0.0;
            for (std::int64_t d = 0; d < D; ++d) out.at(t * M + m, d) += g * projected.at(t, M * D + d);
        }
    }
    return out;
}

std::vector<float> rotaryFrequencies(std::int64_t dimension, double base, std::int64_t originalLength, double factor,
                                     double betaFast, double betaSlow) {
    std::vector<float> f;
    for (std::int64_t i = 0; i < dimension / 2; ++i) {
        const float e = static_cast<float>(2 * i) / static_cast<float>(dimension);
        f.push_back(1.0f / static_cast<float>(std::pow(base, static_cast<double>(e))));
    }
    if (originalLength <= 0) return f;
    const double pi = 3.141592653589793;
    // Solves for the index whose wave makes beta turns over originalLength positions. With
    // dimension 64, base 10000, length 4096 and betas 32 and 1, low is floor(10.47) = 10 and high
    // is ceil(22.51) = 23.
    const auto bound = [&](double beta) {
        return static_cast<double>(dimension) * std::log(static_cast<double>(originalLength) / (beta * 2 * pi)) /
               (2 * std::log(base));
    };
    const double low = std::max(std::floor(bound(betaFast)), 0.0);
    const double high = std::min(std::ceil(bound(betaSlow)), static_cast<double>(dimension - 1));
    const double span = high - low > 0 ? high - low : 0.001;
    const float fFactor = static_cast<float>(factor);
    for (std::size_t i = 0; i < f.size(); ++i) {
        const float ramp = (static_cast<float>(i) - static_cast<float>(low)) / static_cast<float>(span);
        // Up to low the frequency stays as it is, from high on it is divided by factor, and
        // between them the two are blended. With low 10 and high 23, index 16 has ramp 6/13, so
        // the undivided frequency weighs about 0.54.
        const float smooth = ramp <= 0 ? 1.0f : 1.0f - std::min(ramp, 1.0f);
        f[i] = f[i] * smooth + (f[i] / fFactor) * (1.0f - smooth);
    }
    return f;
}

std::pair<std::vector<float>, std::vector<float>> rotaryRow(const std::vector<float>& frequencies,
                                                            std::int64_t position) {
    std::vector<float> c, s;
    for (const float f : frequencies) {
        // The angle is rounded to float32 before cos and sin; a float64 product would give
        // different values, most visibly at large positions.
        const float angle = f * static_cast<float>(position);
        c.push_back(static_cast<float>(std::cos(static_cast<double>(angle))));
        s.push_back(static_cast<float>(std::sin(static_cast<double>(angle))));
    }
    return {c, s};
}

// Turns only the last 2 · frequencies.size() columns, in adjacent pairs, and passes the columns
// before them through. rowsPerPosition lets the heads of one token share its position. With
// inverse, the negated sine undoes the forward turn up to rounding.
Matrix rotateTrailing(const Matrix& x, const std::vector<std::int64_t>& positions, std::int64_t rowsPerPosition,
                      const std::vector<float>& frequencies, bool inverse) {
    Matrix out = x;
    const std::int64_t first = x.cols - 2 * static_cast<std::int64_t>(frequencies.size());
    for (std::int64_t r = 0; r < x.rows; ++r) {
        const auto [c, s] = rotaryRow(frequencies, positions[at(r / rowsPerPosition)]);
        for (std::size_t i = 0; i < frequencies.size(); ++i) {
            const double sine = inverse ? -static_cast<double>(s[i]) : static_cast<double>(s[i]);
            const double cosine = c[i];
            const double even = x.at(r, first + 2 * static_cast<std::int64_t>(i));
            const double odd = x.at(r, first + 2 * static_cast<std::int64_t>(i) + 1);
            out.at(r, first + 2 * static_cast<std::int64_t>(i)) = even * cosine - odd * sine;
            out.at(r, first + 2 * static_cast<std::int64_t>(i) + 1) = even * sine + odd * cosine;
        }
    }
    return out;
}

IndexRows windowRows(std::int64_t window, std::int64_t length, std::int64_t start) {
    IndexRows rows;
    // From an empty cache each token gets a row of absolute positions, padded to equal width: with
    // window 4 and length 6, token 1 gets 0, 1, -1, -1 and token 5 gets 2, 3, 4, 5.
    if (start == 0) {
        for (std::int64_t t = 0; t < length; ++t) {
            std::vector<std::int64_t> row;
            const std::int64_t first = std::max<std::int64_t>(t - window + 1, 0);
            for (std::int64_t p = first; p <= t; ++p) row.push_back(p);
            row.resize(at(std::min(window, length)), -1);
            rows.push_back(row);
        }
        return rows;
    }
    std::vector<std::int64_t> row;
    // A later step yields one row, for position start, naming ring slots from oldest to newest
    // position: window 4 and start 5 give 2, 3, 0, 1.
    for (std::int64_t p = start - window + 1; p <= start; ++p) row.push_back(p < 0 ? -1 : p % window);
    rows.push_back(row);
    return rows;
}

IndexRows laterBlockWindowRows(std::int64_t window, std::int64_t length, std::int64_t start) {
    IndexRows rows;
    for (std::int64_t t = 0; t < length; ++t) {
        const std::int64_t c = start + t;
        std::vector<std::int64_t> row;
        // Positions before start are read from the ring, new ones from the rows that follow its
        // window slots. With window 4 and start 6, position 7 reads 0, 1, 4, 5: positions 4 and 5
        // in the ring, then the new 6 and 7.
        for (std::int64_t p = c - window + 1; p <= c; ++p)
            row.push_back(p < 0 ? -1 : (p >= start ? window + (p - start) : p % window));
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::int64_t> ringPositions(std::int64_t window, std::int64_t last) {
    std::vector<std::int64_t> slots(at(window), -1);
    // Ascending order lets later positions overwrite earlier ones: window 4 and last 5 leave 4, 5,
    // 2, 3. A slot not reached yet stays -1.
    for (std::int64_t p = 0; p <= last; ++p) slots[at(p % window)] = p;
    return slots;
}

namespace {

// Each group of `ratio` rows pooled by the softmax of its scores, per column.
Matrix pooledRows(const Matrix& values, const Matrix& scores, std::int64_t ratio) {
    // Rows beyond the last full group are dropped: 7 rows at ratio 4 give one group.
    const std::int64_t groups = values.rows / ratio;
    Matrix pooled = Matrix::zeros(groups, values.cols);
    for (std::int64_t g = 0; g < groups; ++g)
        for (std::int64_t c = 0; c < values.cols; ++c) {
            double top = -infinity;
            for (std::int64_t k = 0; k < ratio; ++k) top = std::max(top, scores.at(g * ratio + k, c));
            double denominator = 0, numerator = 0;
            for (std::int64_t k = 0; k < ratio; ++k) {
                // Subtracting the group's top score makes the largest weight 1, so exp cannot
                // overflow and the denominator is at least 1.
                const double w = std::exp(scores.at(g * ratio + k, c) - top);
                denominator += w;
                numerator += w * values.at(g * ratio + k, c);
            }
            pooled.at(g, c) = numerator / denominator;
        }
    return pooled;
}

}  // namespace

Matrix compressorLatents(const Matrix& values, const Matrix& scores, std::int64_t ratio,
                         const std::vector<double>& norm, double eps) {
    return rmsNorm(pooledRows(values, scores, ratio), norm, eps);
}

// Each kv row serves as both key and value. The softmax is accumulated chunk by chunk with a
// running maximum m, denominator l and weighted sum acc, so weights are rounded relative to the
// largest score met so far. A token without a valid entry keeps a zero output. queries holds
// `heads` rows per token, and sinks needs one entry per head.
Matrix sparseAttention(const Matrix& queries, std::int64_t heads, const Matrix& kv, const std::vector<double>& sinks,
                       const IndexRows& rows, double scale) {
    const std::int64_t D = kv.cols;
    Matrix out = Matrix::zeros(queries.rows, D);
    const double startMaximum = static_cast<double>(-1e30f);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        // Chunks of the valid entries by 64-position runs of the index row.
        std::vector<std::vector<std::int64_t>> chunks;
        std::set<std::int64_t> seen;
        std::int64_t run = -1;
        for (std::size_t j = 0; j < rows[t].size(); ++j) {
            const std::int64_t k = rows[t][j];
            if (k == -1) continue;
            if (k < 0 || k >= kv.rows) throw std::invalid_argument("reference attention: row outside the cache");
            if (!seen.insert(k).second) throw std::invalid_argument("reference attention: row named twice");
            // Chunk borders follow an entry's place in the index row, with the -1 entries counted:
            // entries 63 and 64 fall into different chunks however few valid ones precede them.
            if (static_cast<std::int64_t>(j / 64) != run) {
                chunks.emplace_back();
                run = static_cast<std::int64_t>(j / 64);
            }
            chunks.back().push_back(k);
        }
        if (chunks.empty()) continue;
        for (std::int64_t h = 0; h < heads; ++h) {
            const std::int64_t qRow = static_cast<std::int64_t>(t) * heads + h;
            double m = startMaximum, l = 0;
            std::vector<double> acc(at(D), 0.0);
            for (const auto& chunk : chunks) {
                std::vector<double> s;
                for (const std::int64_t k : chunk) {
                    double dot = 0;
                    for (std::int64_t d = 0; d < D; ++d) dot += kv.at(k, d) * queries.at(qRow, d);
                    s.push_back(dot * scale);
                }
                const double next = std::max(m, *std::max_element(s.begin(), s.end()));
                // When a chunk raises the maximum, alpha below 1 rescales the earlier sums to it;
                // otherwise alpha is 1. For the first chunk the very low start maximum makes it 0
                // at ordinary scores, where the sums are still zero.
                const double alpha = std::exp(m - next);
                double sum = 0;
                for (double& v : acc) v *= alpha;
                for (std::size_t i = 0; i < chunk.size(); ++i) {
                    const double p = std::exp(s[i] - next);
                    sum += p;
                    // The rounded weight enters only the weighted sum; the denominator collects
                    // the unrounded p.
                    const double rounded = roundToBF16(p);
                    for (std::int64_t d = 0; d < D; ++d) acc[at(d)] += rounded * kv.at(chunk[i], d);
                }
                l = l * alpha + sum;
                m = next;
            }
            // The sink acts as one more score whose value is zero, so it enlarges the denominator
            // only. A single row scoring 0 with sink 0 is divided by 1 + 1 and comes out halved.
            const double denominator = l + std::exp(sinks[at(h)] - m);
            for (std::int64_t d = 0; d < D; ++d) out.at(qRow, d) = acc[at(d)] / denominator;
        }
    }
    return out;
}

Matrix groupedOutput(const Matrix& o, std::int64_t heads, const Matrix& outputDown, const Matrix& outputUp,
                     std::int64_t groups) {
    const std::int64_t T = o.rows / heads;
    // A group covers heads / groups consecutive heads, so heads must be a multiple of groups: 8
    // heads of 4 columns in 2 groups give u = 16. Each group is multiplied only by its own `rank`
    // rows of outputDown.
    const std::int64_t u = (heads / groups) * o.cols;
    const std::int64_t rank = outputDown.rows / groups;
    // o's rows of one token are its heads in order, so [T·H, D] read flat is [T·G, u].
    Matrix x{T * groups, u, o.values};
    for (double& v : x.values) v = roundToBF16(v);
    x = fp8RoundTrip(x, 32);
    Matrix y = Matrix::zeros(T, groups * rank);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t g = 0; g < groups; ++g)
            for (std::int64_t r = 0; r < rank; ++r) {
                double sum = 0;
                for (std::int64_t i = 0; i < u; ++i) sum += x.at(t * groups + g, i) * outputDown.at(g * rank + r, i);
                y.at(t, g * rank + r) = roundToBF16(sum);
            }
    // y is bfloat16, so is the product.
    Matrix out = fp8Linear(y, outputUp);
    for (double& v : out.values) v = roundToBF16(v);
    return out;
}

IndexScores indexScores(const Matrix& hidden, const Matrix& queries, std::int64_t heads, const Matrix& keys,
                        const Matrix& weightsProjection) {
    const std::int64_t T = hidden.rows;
    const std::int64_t L = keys.rows;
    const std::int64_t Dh = keys.cols;
    const float c = static_cast<float>(1.0 / std::sqrt(static_cast<double>(Dh))) *
                    static_cast<float>(1.0 / std::sqrt(static_cast<double>(heads)));
    IndexScores out{multiplyTransposed(hidden, weightsProjection), multiplyTransposed(queries, keys),
                    Matrix::zeros(T, L)};
    for (double& w : out.headWeights.values) w = roundToBF16(roundToBF16(w) * static_cast<double>(c));
    for (double& s : out.raw.values) s = roundToBF16(s);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t k = 0; k < L; ++k) {
            // Negative matches are cut to 0 before the head weight applies, while the weight
            // itself may be negative: raw scores 3 and -2 with weights 0.5 and 0.25 give 1.5. Each
            // head's term is rounded, then the sum once more.
            double sum = 0;
            for (std::int64_t h = 0; h < heads; ++h)
                sum += roundToBF16(std::max(out.raw.at(t * heads + h, k), 0.0) * out.headWeights.at(t, h));
            out.scores.at(t, k) = roundToBF16(sum);
        }
    return out;
}

std::vector<std::int64_t> reachableCounts(std::int64_t ratio, std::int64_t tokens, std::int64_t start) {
    std::vector<std::int64_t> counts;
    // A compressed row counts only once all of its `ratio` tokens are in: with ratio 4, position 2
    // reaches 0 rows and position 3 reaches 1.
    for (std::int64_t i = 0; i < tokens; ++i) counts.push_back((start + i + 1) / ratio);
    return counts;
}

// Blocks of blockSize neighbouring positions compete by their best score, and a query's mask
// covers the winning blocks whole. It can therefore cover positions past the reachable ones, which
// selectTopK and indexChoices exclude by themselves.
std::vector<std::vector<bool>> candidateMask(const std::vector<std::vector<float>>& scores,
                                             const std::vector<std::int64_t>& reachable, std::int64_t topBlocks,
                                             std::int64_t blockSize) {
    std::vector<std::vector<bool>> mask;
    for (std::size_t q = 0; q < scores.size(); ++q) {
        const std::int64_t N = static_cast<std::int64_t>(scores[q].size());
        const std::int64_t n = (N + blockSize - 1) / blockSize;
        std::vector<float> best(at(n), -std::numeric_limits<float>::infinity());
        for (std::int64_t p = 0; p < N; ++p) {
            const float s = scores[q][at(p)];
            if (s >= best[at(p / blockSize)]) best[at(p / blockSize)] = s;
        }
        // The infinity set below puts the block of the last reachable position first in the
        // ranking. With blockSize 4 and reachable 9 that is block 2, which for 10 positions covers
        // only 8 and 9.
        const std::int64_t forced = (reachable[q] - 1) / blockSize;
        if (forced >= 0 && forced < n) best[at(forced)] = std::numeric_limits<float>::infinity();
        std::vector<bool> row(at(N), false);
        const auto order = rankedIndices(best);
        for (std::int64_t i = 0; i < std::min(n, topBlocks); ++i) {
            const std::int64_t b = order[at(i)];
            if (std::isnan(best[at(b)]) || best[at(b)] == -std::numeric_limits<float>::infinity()) continue;
            for (std::int64_t p = b * blockSize; p < std::min((b + 1) * blockSize, N); ++p) row[at(p)] = true;
        }
        mask.push_back(row);
    }
    return mask;
}

IndexRows selectTopK(const std::vector<std::vector<float>>& scores, const std::vector<std::int64_t>& reachable,
                     const std::optional<std::vector<std::vector<bool>>>& mask, std::int64_t topK,
                     std::int64_t offset) {
    IndexRows rows;
    for (std::size_t q = 0; q < scores.size(); ++q) {
        std::vector<float> s = scores[q];
        if (mask)
            for (std::size_t p = 0; p < s.size(); ++p)
                if (!(*mask)[q][p]) s[p] = -std::numeric_limits<float>::infinity();
        const auto order = rankedIndices(s);
        std::vector<std::int64_t> chosen(
            order.begin(), order.begin() + std::min<std::int64_t>(topK, static_cast<std::int64_t>(s.size())));
        // Sorting before the replacement leaves the -1 entries at the end, since unreachable
        // positions are the highest: reachable 3 and picks 4, 0, 2 give offset, offset + 2, -1.
        std::sort(chosen.begin(), chosen.end());
        for (std::int64_t& p : chosen) p = p < reachable[q] ? offset + p : -1;
        rows.push_back(chosen);
    }
    return rows;
}

}  // namespace corvane::v41reference

namespace corvane::v41reference {

Matrix compressorOutput(const Matrix& x, std::int64_t ratio, const Matrix& compressorKeyValue,
                        const Matrix& compressorGate, const std::vector<double>& compressorNorm, double epsilon,
                        bool bfloat16Input) {
    const auto kept = [&](Matrix m) { return inInputType(std::move(m), bfloat16Input); };
    const Matrix values = multiplyTransposed(x, compressorKeyValue);
    // With ratio 1 there is nothing to pool, and compressorGate goes unused.
    if (ratio == 1) return kept(rmsNorm(kept(values), compressorNorm, epsilon));
    // The pooling runs on the unrounded products; the pooled rows take the input's type before the norm.
    const Matrix pooled = pooledRows(values, multiplyTransposed(x, compressorGate), ratio);
    return kept(rmsNorm(kept(pooled), compressorNorm, epsilon));
}

// Works on a whole sequence starting at position 0: token t may choose among its (t + 1) / ratio
// completed rows and keeps up to topK[t] of them in ascending order, so topK needs an entry per
// token. candidates may be null, which means no mask is applied and none is published.
std::vector<IndexChoice> indexChoices(const Matrix& x, const Matrix& queryLatent, const Matrix& latents,
                                      std::int64_t ratio, const Matrix& keyWeight, const std::vector<double>& keyNorm,
                                      const Matrix& queryUp, const Matrix& weightsProjection, std::int64_t heads,
                                      std::int64_t headDimension, double epsilon, const std::vector<float>& frequencies,
                                      const std::vector<std::int64_t>& topK, bool bfloat16Input,
                                      CandidateMasking* candidates) {
    const auto kept = [&](Matrix m) { return inInputType(std::move(m), bfloat16Input); };
    const std::int64_t N = x.rows;
    std::vector<std::int64_t> keyPositions, positions;
    // Row j stands at the position of its group's first token, the same place
    // publishedCompressedRows gives it.
    for (std::int64_t j = 0; j < latents.rows; ++j) keyPositions.push_back(j * ratio);
    for (std::int64_t t = 0; t < N; ++t) positions.push_back(t);
    const Matrix keyRows = kept(rmsNorm(kept(multiplyTransposed(latents, keyWeight)), keyNorm, epsilon));
    const Matrix keys = kept(fp4ReferenceRoundTrip(kept(rotateTrailing(keyRows, keyPositions, 1, frequencies, false))));
    const Matrix q = kept(fp8Linear(queryLatent, queryUp));
    const Matrix queries = kept(fp4ReferenceRoundTrip(
        kept(rotateTrailing(Matrix{N * heads, headDimension, q.values}, positions, heads, frequencies, false))));
    const IndexScores scores = indexScores(x, queries, heads, keys, weightsProjection);
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    const std::vector<std::vector<bool>>* within = candidates != nullptr ? candidates->within : nullptr;
    if (within != nullptr && static_cast<std::int64_t>(within->size()) != N)
        throw std::runtime_error("the candidate mask has " + std::to_string(within->size()) + " rows against " +
                                 std::to_string(N) + " queries");
    std::vector<std::vector<float>> scoreRows;  // every key, −infinity where unreachable
    std::vector<std::int64_t> reachableCounts;
    std::vector<IndexChoice> choices;
    for (std::int64_t t = 0; t < N; ++t) {
        const std::int64_t reachable = std::min((t + 1) / ratio, keys.rows);
        std::vector<float> row;
        for (std::int64_t c = 0; c < reachable; ++c) row.push_back(static_cast<float>(scores.scores.at(t, c)));
        // This copy is taken before the mask below is applied, so the published mask rests on
        // unmasked scores. Padding with −infinity gives every query a row of full width.
        if (candidates != nullptr && candidates->topBlocks > 0) {
            std::vector<float> full(row);
            full.resize(at(keys.rows), minusInfinity);
            scoreRows.push_back(std::move(full));
            reachableCounts.push_back(reachable);
        }
        if (within != nullptr) {
            const std::vector<bool>& mask = (*within)[at(t)];
            if (static_cast<std::int64_t>(mask.size()) != keys.rows)
                throw std::runtime_error("candidate mask row " + std::to_string(t) + " is " +
                                         std::to_string(mask.size()) + " wide against " + std::to_string(keys.rows) +
                                         " positions");
            for (std::int64_t c = 0; c < reachable; ++c)
                if (!mask[at(c)]) row[at(c)] = minusInfinity;
        }
        const std::int64_t k = std::min(topK[at(t)], reachable);
        const auto order = rankedIndices(row);
        IndexChoice choice{std::vector<std::int64_t>(order.begin(), order.begin() + k), infinity};
        std::sort(choice.rows.begin(), choice.rows.end());
        // The margin is the relative gap between the last row taken and the first one left out:
        // 2.0 against 1.9 gives 0.05. It stays infinite when nothing is taken or nothing is left
        // out.
        if (k > 0 && k < reachable) {
            const double kth = row[at(order[at(k - 1)])];
            const double next = row[at(order[at(k)])];
            const double scale = std::max(std::fabs(kth), std::fabs(next));
            // A row the mask left out scores −infinity: a choice against it is no near tie.
            choice.margin = std::isinf(next) ? infinity : scale == 0 ? 0 : (kth - next) / scale;
        }
        choices.push_back(choice);
    }
    if (candidates != nullptr && candidates->topBlocks > 0)
        candidates->published = candidateMask(scoreRows, reachableCounts, candidates->topBlocks, candidates->blockSize);
    return choices;
}

// The rotation comes before the round trip, so the result already carries its positions.
// attentionBlock copies compressed rows as they are and needs them in this form.
Matrix publishedCompressedRows(const Matrix& x, std::int64_t ratio, const Matrix& compressorKeyValue,
                               const Matrix& compressorGate, const std::vector<double>& compressorNorm, double epsilon,
                               const std::vector<float>& frequencies, bool bfloat16Input) {
    const Matrix latents =
        compressorOutput(x, ratio, compressorKeyValue, compressorGate, compressorNorm, epsilon, bfloat16Input);
    std::vector<std::int64_t> positions;
    for (std::int64_t j = 0; j < latents.rows; ++j) positions.push_back(j * ratio);
    const Matrix rotated = inInputType(rotateTrailing(latents, positions, 1, frequencies, false), bfloat16Input);
    return inInputType(compressedKVRoundTrip(rotated, 16), bfloat16Input);
}

Matrix queryLatent(const AttentionBlockReference& block, const Matrix& x) {
    const auto kept = [&](Matrix m) { return inInputType(std::move(m), block.bfloat16Input); };
    return kept(rmsNorm(kept(fp8Linear(x, block.queryDown)), block.queryNorm, block.epsilon));
}

// Recomputes every token from x, with positions counted from 0 and no cache carried between calls.
// There is one key-value row per token, shared by all heads, while the queries have a row per
// head.
Matrix attentionBlock(const AttentionBlockReference& block, const Matrix& x, const Matrix& compressed,
                      const std::vector<std::vector<std::int64_t>>& compressedChoice) {
    const std::int64_t N = x.rows;
    const std::int64_t H = block.heads;
    const std::int64_t D = block.headDimension;
    std::vector<std::int64_t> positions;
    for (std::int64_t t = 0; t < N; ++t) positions.push_back(t);
    const auto kept = [&](Matrix m) { return inInputType(std::move(m), block.bfloat16Input); };
    Matrix q = kept(fp8Linear(queryLatent(block, x), block.queryUp));
    q = kept(rotateTrailing(Matrix{N * H, D, q.values}, positions, H, block.frequencies, false));
    Matrix kv = kept(rmsNorm(kept(fp8Linear(x, block.keyValue)), block.keyValueNorm, block.epsilon));
    kv = kept(fp8RoundTrip(kept(rotateTrailing(kv, positions, 1, block.frequencies, false)), 32));
    Matrix attended = Matrix::zeros(N * H, D);
    for (std::int64_t t = 0; t < N; ++t) {
        // This token's rows: its window, then its compressed rows.
        Matrix rows = Matrix::zeros(0, D);
        // The window includes the token itself: t = 10 with windowSize 4 reads rows 7 to 10. Keep
        // the window ahead of the compressed rows, because sparseAttention forms its chunks by
        // place in the list.
        for (std::int64_t p = std::max<std::int64_t>(0, t - block.windowSize + 1); p <= t; ++p) {
            const auto r = kv.row(p);
            rows.values.insert(rows.values.end(), r.begin(), r.end());
            ++rows.rows;
        }
        // A choice list shorter than the sequence leaves the remaining tokens with their window
        // only.
        if (t < static_cast<std::int64_t>(compressedChoice.size()))
            for (const std::int64_t c : compressedChoice[at(t)]) {
                const auto r = compressed.row(c);
                rows.values.insert(rows.values.end(), r.begin(), r.end());
                ++rows.rows;
            }
        std::vector<std::int64_t> all(at(rows.rows));
        std::iota(all.begin(), all.end(), 0);
        const Matrix qt{H, D, std::vector<double>(q.values.begin() + t * H * D, q.values.begin() + (t + 1) * H * D)};
        const Matrix a = sparseAttention(qt, H, rows, block.sinks, {all}, 1.0 / std::sqrt(static_cast<double>(D)));
        std::copy(a.values.begin(), a.values.end(), attended.values.begin() + t * H * D);
    }
    for (double& v : attended.values) v = roundToBF16(v);
    // The rows read as values were rotated by their own positions, so turning back by the reader's
    // position leaves each contribution rotated by the distance between the two.
    Matrix back = rotateTrailing(attended, positions, H, block.frequencies, true);
    for (double& v : back.values) v = roundToBF16(v);
    return groupedOutput(back, H, block.outputDown, block.outputUp, block.outputGroups);
}

}  // namespace corvane::v41reference
