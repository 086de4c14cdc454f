// Plain loops of the mixer, router and experts.
#include "qwen4/reference/QwenBlockReference.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "qwen4/reference/QwenOperatorReference.hpp"

namespace corvane::qwenreference {
namespace {

// Runs the parts of a layer around its attention: the mixer that folds S residual streams into one
// branch input, the update that adds a branch's result back to the streams, the router and a
// single expert. The gains from mixer are what mixerUpdate takes to weight the branch per stream,
// and the ids and weights from route say which experts to run and how to blend them. The functions
// share no state, and each rounds its intermediates itself when bfloat16 is asked for.
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

struct Rounding {
    bool bfloat16;
    double operator()(double v) const { return bfloat16 ? roundToBFloat16(v) : v; }
    std::vector<double> operator()(std::vector<double> v) const {
        if (bfloat16) {
            for (auto& x : v) x = roundToBFloat16(x);
        }
        return v;
    }
};

}  // namespace

MixerOutput mixer(const std::vector<double>& x, std::int64_t S, std::int64_t D, const std::vector<double>& normWeight,
                  bool offsetOne, double eps, const std::vector<double>& down, const std::vector<double>& up,
                  std::int64_t r, MixerInject inject, const std::vector<double>& injectMatrix, bool bfloat16) {
    const Rounding round{bfloat16};
    const std::int64_t W = S * D, T = static_cast<std::int64_t>(x.size()) / W;
    const auto xn = roundedRMSNorm(x, W, normWeight, offsetOne, D, eps, bfloat16);
    const auto m = round(matmulTransposed(xn, down, W));
    // R is read off the size of down: r rows, or r + S when the inject rows are merged into it.
    // The division by T means x must hold at least one position.
    const std::int64_t R = static_cast<std::int64_t>(m.size()) / T;
    std::vector<double> y;
    for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t i = 0; i < r; ++i) {
            const double v = round(m[t * R + i] / static_cast<double>(S));
            y.push_back(round(v * round(sigmoid(v))));
        }
    }
    const auto logits = round(matmulTransposed(y, up, r));
    MixerOutput out;
    out.mixed.assign(static_cast<size_t>(T * D), 0.0);
    for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t d = 0; d < D; ++d) {
            double sum = 0;
            for (std::int64_t s = 0; s < S; ++s) {
                const std::int64_t i = t * W + s * D + d;
                // Each gated term is rounded but their sum stays wide until the mean is taken, so
                // rounding the running sum would change bfloat16 results.
                sum += round(round(sigmoid(logits[i])) * xn[i]);
            }
            out.mixed[t * D + d] = round(sum / static_cast<double>(S));
        }
    }
    if (inject == MixerInject::none) return out;
    std::vector<double> v;
    // The merged inject rows sit after the r low-rank ones, so stream s reads column r + s of the
    // projection already made.
    if (inject == MixerInject::mergedIntoDown) {
        for (std::int64_t t = 0; t < T; ++t) {
            for (std::int64_t s = 0; s < S; ++s) v.push_back(m[t * R + r + s]);
        }
    } else {
        v = round(matmulTransposed(xn, injectMatrix, W));
    }
    // Maps each value into 0 to 2 with 0 going to a gain of 1, which adds the branch unscaled.
    for (auto& g : v) g = round(2.0 * round(sigmoid(round(g / static_cast<double>(S)))));
    out.gains = v;
    return out;
}

std::vector<double> mixerUpdate(const std::vector<double>& residual, const std::vector<double>& branch,
                                const std::vector<double>& gains, std::int64_t S, std::int64_t D, bool bfloat16) {
    const Rounding round{bfloat16};
    std::vector<double> out = residual;
    for (size_t i = 0; i < out.size(); ++i) {
        // Unpacks the flat index. With S = 2, D = 3 and i = 10: t = 10 / 6 = 1, s = 4 / 3 = 1 and
        // d = 10 % 3 = 1, so gains[3] scales branch[4].
        const auto t = static_cast<std::int64_t>(i) / (S * D), s = static_cast<std::int64_t>(i) % (S * D) / D,
                   d = static_cast<std::int64_t>(i) % D;
        out[i] = round(out[i] + round(gains[t * S + s] * branch[t * D + d]));
    }
    return out;
}

RouterChoice route(const std::vector<double>& x, const std::vector<double>& router, std::int64_t H, std::int64_t k,
                   bool softmaxFirst, bool bfloat16) {
    // Off when top-k comes first, even in a bfloat16 run; that path narrows to float32 through
    // single instead.
    const Rounding round{bfloat16 && softmaxFirst};
    const auto single = [bfloat16](double v) { return bfloat16 ? static_cast<double>(static_cast<float>(v)) : v; };
    const auto logits = round(matmulTransposed(x, router, H));
    const std::int64_t T = static_cast<std::int64_t>(x.size()) / H, E = static_cast<std::int64_t>(logits.size()) / T;
    RouterChoice choice;
    for (std::int64_t t = 0; t < T; ++t) {
        std::vector<double> s(logits.begin() + t * E, logits.begin() + (t + 1) * E);
        if (softmaxFirst) {
            const double top = *std::max_element(s.begin(), s.end());
            double total = 0;
            for (auto& v : s) total += (v = std::exp(v - top));
            for (auto& v : s) v = round(v / total);
        } else {
            for (auto& v : s) v = single(v);
        }
        std::vector<std::int64_t> order(static_cast<size_t>(E));
        std::iota(order.begin(), order.end(), std::int64_t{0});
        // Sorting indices that start ascending with a stable sort is what gives equal scores to
        // the lower index. The scores are already rounded here, so probabilities that merge in
        // bfloat16 count as ties.
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return s[a] > s[b]; });
        // k must lie between 1 and E: a larger k would pad the list with expert 0.
        order.resize(static_cast<size_t>(k));
        std::vector<double> w;
        for (const auto e : order) w.push_back(s[static_cast<size_t>(e)]);
        if (softmaxFirst) {
            // Probabilities 0.5, 0.3 and 0.2 with k = 2 sum to 0.8 over the chosen, giving weights
            // 0.625 and 0.375. In bfloat16 the rounded sum and quotients need not add up to
            // exactly 1.
            const double total = round(std::accumulate(w.begin(), w.end(), 0.0));
            for (auto& v : w) v = round(v / total);
        } else {
            // The chosen are sorted best first, so the front one is the maximum.
            const double top = w.front();
            double total = 0;
            for (auto& v : w) total += (v = std::exp(v - top));
            for (auto& v : w) v = single(v / total);
        }
        choice.ids.push_back(order);
        choice.weights.insert(choice.weights.end(), w.begin(), w.end());
        // Scores cover all E experts in index order, whereas ids and weights hold the k chosen in
        // rank order.
        choice.scores.insert(choice.scores.end(), s.begin(), s.end());
    }
    return choice;
}

std::vector<double> expert(const std::vector<double>& x, const std::vector<double>& gate, const std::vector<double>& up,
                           const std::vector<double>& down, std::int64_t H, std::int64_t I, bool bfloat16) {
    const Rounding round{bfloat16};
    const auto g = round(matmulTransposed(x, gate, H));
    const auto u = round(matmulTransposed(x, up, H));
    std::vector<double> h(g.size());
    for (size_t i = 0; i < g.size(); ++i) h[i] = round(round(g[i] * round(sigmoid(g[i]))) * u[i]);
    return round(matmulTransposed(h, down, I));
}

}  // namespace corvane::qwenreference
