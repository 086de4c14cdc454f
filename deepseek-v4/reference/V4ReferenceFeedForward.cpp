/*
 * Computes in double precision the SwiGLU experts, their weighted sum per token, and the final
 * logits with the greedy picks. moeFeedForward runs swiGLUExpert once for the shared expert and
 * once per routed id of a token, while headLogits folds and normalizes the streams before
 * multiplying by the head matrix. Both end in product, which rejects a vector whose length is not
 * the matrix's column count. Nothing is kept between calls.
 */
#include "deepseek-v4/reference/V4ReferenceFeedForward.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::v4reference {

namespace {

std::vector<double> product(const Matrix& weight, const std::vector<double>& x) {
    if (static_cast<std::int64_t>(x.size()) != weight.cols)
        throw std::invalid_argument("reference product widths differ");
    std::vector<double> y(static_cast<std::size_t>(weight.rows), 0.0);
    for (std::int64_t r = 0; r < weight.rows; ++r) {
        double sum = 0;
        for (std::int64_t c = 0; c < weight.cols; ++c) sum += weight.at(r, c) * x[static_cast<std::size_t>(c)];
        y[static_cast<std::size_t>(r)] = sum;
    }
    return y;
}

}  // namespace

std::vector<double> swiGLUExpert(const ExpertWeights& expert, const std::vector<double>& x, double limit) {
    std::vector<double> gate = product(expert.gate, x);
    const std::vector<double> up = product(expert.up, x);
    for (std::size_t i = 0; i < gate.size(); ++i) {
        double g = gate[i];
        double u = up[i];
        if (limit > 0) {
            // The gate is bounded on one side because g·sigmoid(g) already tends to zero for very
            // negative g. With a limit of 10, g = -50 stays as it is and u = -50 becomes -10.
            g = std::min(g, limit);
            u = std::min(std::max(u, -limit), limit);
        }
        // For g = -800 the exponential overflows to infinity and the quotient is -0, so a finite g
        // gives no NaN here. The gate vector is reused to hold the gated values that the down
        // matrix takes.
        gate[i] = g / (1.0 + std::exp(-g)) * u;
    }
    return product(expert.down, gate);
}

Matrix moeFeedForward(const Matrix& xn, const RouterChoice& choice, const std::vector<ExpertWeights>& experts,
                      const ExpertWeights& shared, double limit) {
    if (static_cast<std::int64_t>(choice.ids.size()) != xn.rows) {
        throw std::invalid_argument("reference routing rows differ from the tokens");
    }
    Matrix out = Matrix::zeros(xn.rows, xn.cols);
    for (std::int64_t t = 0; t < xn.rows; ++t) {
        const std::vector<double> x = xn.row(t);
        // The sum starts as the shared expert's output, so a token with no routed ids gets that
        // output alone.
        std::vector<double> sum = swiGLUExpert(shared, x, limit);
        const auto& ids = choice.ids[static_cast<std::size_t>(t)];
        for (std::size_t j = 0; j < ids.size(); ++j) {
            if (ids[j] < 0 || ids[j] >= static_cast<std::int64_t>(experts.size())) {
                throw std::invalid_argument("reference expert id outside the experts");
            }
            const std::vector<double> y = swiGLUExpert(experts[static_cast<std::size_t>(ids[j])], x, limit);
            // Weights are stored by slot, not by expert id: with ids {7, 2}, column 1 holds the
            // weight of expert 2.
            const double weight = choice.weights.at(t, static_cast<std::int64_t>(j));
            for (std::size_t h = 0; h < y.size(); ++h) sum[h] += weight * y[h];
        }
        for (std::int64_t h = 0; h < xn.cols; ++h) out.at(t, h) = sum[static_cast<std::size_t>(h)];
    }
    return out;
}

HeadOutput headLogits(const Matrix& residual, const Matrix& function, const std::vector<double>& scale,
                      const std::vector<double>& base, std::int64_t multiplicity, double epsilon, double normEpsilon,
                      const std::vector<double>& finalNorm, const Matrix& head) {
    const Matrix hidden = rmsNorm(hyperHeadMix(residual, function, scale, base, multiplicity, epsilon, normEpsilon),
                                  finalNorm, normEpsilon);
    HeadOutput output;
    output.logits = Matrix::zeros(hidden.rows, head.rows);
    for (std::int64_t item = 0; item < hidden.rows; ++item) {
        const std::vector<double> logits = product(head, hidden.row(item));
        double best = -std::numeric_limits<double>::infinity(), second = best;
        std::int64_t bestID = 0;
        for (std::int64_t v = 0; v < head.rows; ++v) {
            const double logit = logits[static_cast<std::size_t>(v)];
            output.logits.at(item, v) = logit;
            output.largestMagnitude = std::max(output.largestMagnitude, std::fabs(logit));
            // The strict comparison keeps the lower id on a tie, and the equal logit then lands in
            // second: logits 3, 5, 5 give id 1 and a gap of 0.
            if (logit > best) {
                second = best;
                best = logit;
                bestID = v;
            } else if (logit > second) {
                second = logit;
            }
        }
        output.ids.push_back(bestID);
        // With a single head row, second is still minus infinity and the gap is infinite.
        output.topGaps.push_back(best - second);
    }
    return output;
}

}  // namespace corvane::v4reference
