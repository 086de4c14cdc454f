/*
 * Computes hyper-connection mixing, expert routing and a single expert in plain double-precision
 * loops over flat row-major vectors. mixCoefficients derives, per token, the weights with which
 * contractStream folds M parallel streams into one branch input and expandStream spreads the
 * branch output back over them. routeTokens picks k experts per token and their weights, and
 * swiGLUExpert evaluates one expert with such a weight. The functions keep no state and don't
 * check sizes, so callers must pass vectors that match T, M, H and E.
 */
#include "deepseek-v41/reference/MixingRoutingReference.hpp"

#include "deepseek-v41/reference/V41NumberFormats.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvane::v41reference {

namespace {

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

MixCoefficients mixCoefficients(const std::vector<double>& stream, std::int64_t T, std::int64_t M, std::int64_t H,
                                const std::vector<double>& function, const std::vector<double>& scale,
                                const std::vector<double>& base, std::int64_t iterations, double eps,
                                double normEpsilon) {
    // Per token there are M outputs for pre, M for post and M × M for the combination. With M = 4
    // that is 24: 0 to 3, 4 to 7 and 8 to 23.
    const std::int64_t U = M * (M + 2);
    const std::int64_t W = M * H;
    MixCoefficients out{std::vector<double>(at(T * M)), std::vector<double>(at(T * M)),
                        std::vector<double>(at(T * M * M))};
    for (std::int64_t t = 0; t < T; ++t) {
        const double* x = stream.data() + t * W;
        double squares = 0;
        for (std::int64_t i = 0; i < W; ++i) squares += x[i] * x[i];
        // Reciprocal root mean square over all M streams together; a positive normEpsilon keeps an
        // all-zero token finite.
        const double r = 1.0 / std::sqrt(squares / static_cast<double>(W) + normEpsilon);
        std::vector<double> mixes(at(U));
        for (std::int64_t u = 0; u < U; ++u) {
            double dot = 0;
            for (std::int64_t i = 0; i < W; ++i) dot += x[i] * r * function[at(u * W + i)];
            mixes[at(u)] = dot;
        }
        for (std::int64_t m = 0; m < M; ++m) {
            // pre lies between eps and 1 + eps, while post, doubled, lies between 0 and 2, so a
            // mix of 0 with base 0 gives a post of exactly 1.
            out.pre[at(t * M + m)] = sigmoid(scale[0] * mixes[at(m)] + base[at(m)]) + eps;
            out.post[at(t * M + m)] = 2.0 * sigmoid(scale[1] * mixes[at(M + m)] + base[at(M + m)]);
        }
        double* c = out.combination.data() + t * M * M;
        for (std::int64_t i = 0; i < M; ++i) {
            double largest = -INFINITY;
            for (std::int64_t j = 0; j < M; ++j) {
                const std::int64_t u = 2 * M + i * M + j;
                c[i * M + j] = scale[2] * mixes[at(u)] + base[at(u)];
                largest = std::max(largest, c[i * M + j]);
            }
            double total = 0;
            // Subtracting the row's largest value caps the exponent at 0, so exp can't overflow,
            // and the softmax ratios don't change.
            for (std::int64_t j = 0; j < M; ++j) total += (c[i * M + j] = std::exp(c[i * M + j] - largest));
            for (std::int64_t j = 0; j < M; ++j) c[i * M + j] = c[i * M + j] / total + eps;
        }
        const auto normaliseColumns = [&] {
            for (std::int64_t j = 0; j < M; ++j) {
                double total = 0;
                for (std::int64_t i = 0; i < M; ++i) total += c[i * M + j];
                for (std::int64_t i = 0; i < M; ++i) c[i * M + j] /= total + eps;
            }
        };
        // The row softmax and this column pass make up the first round, so iterations of 1 or less
        // skip the loop below. Each round ends on columns: their sums finish just under 1 because
        // of eps, while row sums are only approximate.
        normaliseColumns();
        for (std::int64_t round = 1; round < iterations; ++round) {
            for (std::int64_t i = 0; i < M; ++i) {
                double total = 0;
                for (std::int64_t j = 0; j < M; ++j) total += c[i * M + j];
                for (std::int64_t j = 0; j < M; ++j) c[i * M + j] /= total + eps;
            }
            normaliseColumns();
        }
    }
    return out;
}

std::vector<double> contractStream(const std::vector<double>& stream, const std::vector<double>& pre, std::int64_t T,
                                   std::int64_t M, std::int64_t H) {
    std::vector<double> out(at(T * H), 0.0);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t h = 0; h < H; ++h)
                out[at(t * H + h)] += pre[at(t * M + m)] * stream[at((t * M + m) * H + h)];
    return out;
}

std::vector<double> expandStream(const std::vector<double>& branch, const std::vector<double>& residual,
                                 const std::vector<double>& post, const std::vector<double>& combination,
                                 std::int64_t T, std::int64_t M, std::int64_t H) {
    std::vector<double> out(at(T * M * H), 0.0);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t j = 0; j < M; ++j)
            for (std::int64_t h = 0; h < H; ++h) {
                // Stream j gets its share of the branch plus the residual streams weighted by
                // column j of the combination: i is the source and j the target. The columns
                // normalised last are therefore the incoming weights of one target.
                double value = post[at(t * M + j)] * branch[at(t * H + h)];
                for (std::int64_t i = 0; i < M; ++i)
                    value += combination[at((t * M + i) * M + j)] * residual[at((t * M + i) * H + h)];
                out[at((t * M + j) * H + h)] = value;
            }
    return out;
}

RouterChoice routeTokens(const std::vector<double>& logits, std::int64_t T, std::int64_t E,
                         const std::vector<double>& bias, std::int64_t k, bool normalize, double routeScale) {
    RouterChoice choice;
    for (std::int64_t t = 0; t < T; ++t) {
        std::vector<double> scores(at(E));
        std::vector<double> biased(at(E));
        for (std::int64_t e = 0; e < E; ++e) {
            const double x = logits[at(t * E + e)];
            // Above 20 the exact softplus exceeds x by less than 3e-9, and the shortcut avoids
            // exp, which overflows a double near 710.
            const double softplus = x > 20.0 ? x : std::log1p(std::exp(x));
            scores[at(e)] = std::sqrt(softplus);
            // The bias decides only which experts are chosen; the weights below come from the
            // unbiased scores.
            biased[at(e)] = scores[at(e)] + bias[at(e)];
        }
        std::vector<std::int64_t> order(at(E));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
            // Equal scores go to the lower id, which makes the choice deterministic.
            return biased[at(a)] != biased[at(b)] ? biased[at(a)] > biased[at(b)] : a < b;
        });
        // k must be from 1 to E - 1, since the margin below also reads the first expert left out,
        // order[k].
        std::vector<std::int64_t> ids(order.begin(), order.begin() + k);
        std::vector<double> weights;
        double total = 0;
        for (const std::int64_t id : ids) total += scores[at(id)];
        // With normalising on, scores 0.6 and 0.2 become 0.75 and 0.25 before routeScale. A single
        // expert keeps its raw score, which would otherwise always turn into 1.
        for (const std::int64_t id : ids)
            weights.push_back(routeScale * (normalize && k >= 2 ? scores[at(id)] / total : scores[at(id)]));
        const double m = biased[at(order[at(k - 1)])];
        const double o = biased[at(order[at(k)])];
        const double largest = std::max(std::fabs(m), std::fabs(o));
        // Tells how close the last chosen expert was to being replaced: 1.0 against 0.8 gives 0.2,
        // and a tie gives 0.
        choice.relativeMargins.push_back(largest > 0 ? (m - o) / largest : 0.0);
        choice.ids.push_back(std::move(ids));
        choice.weights.push_back(std::move(weights));
    }
    return choice;
}

std::vector<double> swiGLUExpert(const std::vector<double>& x, const Matrix& gate, const Matrix& up, const Matrix& down,
                                 double limit, double weight, bool bfloat16Products) {
    const auto kept = [&](double v) { return bfloat16Products ? roundToBF16(v) : v; };
    const Matrix row{1, gate.cols, x};
    const std::vector<double> g = multiplyTransposed(row, gate).values;
    const std::vector<double> u = multiplyTransposed(row, up).values;
    Matrix h{1, gate.rows, std::vector<double>(g.size())};
    for (std::size_t i = 0; i < g.size(); ++i) {
        double gi = kept(g[i]);
        double ui = kept(u[i]);
        if (limit > 0) {
            // A positive limit caps the gate only from above, but the other factor on both sides.
            // Negative gates need no bound to stay small, as gi * sigmoid(gi) never falls below
            // about -0.28.
            gi = std::min(gi, limit);
            ui = std::min(std::max(ui, -limit), limit);
        }
        // The routing weight enters before the down projection and shares one rounding with the
        // product, so applying it to y instead could change the last bits when rounding to BF16 is
        // on.
        h.values[i] = kept(gi * sigmoid(gi) * ui * weight);
    }
    std::vector<double> y = multiplyTransposed(h, down).values;
    for (double& v : y) v = kept(v);
    return y;
}

}  // namespace corvane::v41reference
