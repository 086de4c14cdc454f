// Test doubles for the V4 feed-forward: a routed-expert backend that computes each expert's
// projection in float64 from host matrices (counting its calls), and seeded MoE weights held both
// as arrays and as the float64 reference's matrices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "deepseek-v4/reference/V4ReferenceFeedForward.hpp"
#include "experts/backend/RoutedExpertBackend.hpp"

namespace corvane::v4test {

// Expert e's projection p is matrices[p][e] ([out, in]); the result is float32.
class HostExpertBackend : public RoutedExpertBackend {
public:
    std::map<ExpertProjection, std::vector<v4reference::Matrix>> matrices;
    std::int64_t projectionCalls = 0;
    std::int64_t prefetchCalls = 0;

    tensor::array runProjection(const tensor::array& input, std::int64_t, ExpertProjection projection,
                                const ExpertSelection& selection) override {
        ++projectionCalls;
        const std::vector<double> x = hostDoubles(input);
        const auto& stack = matrices.at(projection);
        const std::int64_t rows = input.shape(0);
        const std::int64_t in = input.shape(1);
        const std::int64_t k = static_cast<std::int64_t>(selection.front().size());
        const std::int64_t out = stack.front().rows;
        std::vector<float> values;
        values.reserve(static_cast<std::size_t>(rows * k * out));
        for (std::int64_t t = 0; t < rows; ++t) {
            for (const std::int64_t id : selection[static_cast<std::size_t>(t)]) {
                const v4reference::Matrix& w = stack.at(static_cast<std::size_t>(id));
                for (std::int64_t o = 0; o < out; ++o) {
                    double s = 0;
                    for (std::int64_t c = 0; c < in; ++c) s += w.at(o, c) * x[static_cast<std::size_t>(t * in + c)];
                    values.push_back(static_cast<float>(s));
                }
            }
        }
        return tensor::array(values.data(), {static_cast<int>(rows), static_cast<int>(k), static_cast<int>(out)},
                             tensor::float32);
    }
    void prefetch(std::int64_t, const std::vector<ExpertProjection>&, const ExpertSelection&) override {
        ++prefetchCalls;
    }
};

// x [rows, in] times wᵀ for a float32 weight array [out, in].
inline DeepSeekV4MoEFFN::Projection linear(const tensor::array& weight) {
    return [weight](const tensor::array& x) {
        return tensor::matmul(tensor::astype(x, tensor::float32), tensor::transpose(weight));
    };
}

// Seeded weights of one MoE layer: n streams of width H, E experts of width I, shared width S.
struct MoEFixture {
    DeepSeekV4MoEFFN::Geometry geometry;
    Seeded norm, router, hyperFunction, hyperScale, hyperBase, bias;
    Seeded sharedGate, sharedUp, sharedDown;
    std::vector<v4reference::ExpertWeights> experts;
    HostExpertBackend backend;

    explicit MoEFixture(std::int64_t n = 2, std::int64_t hidden = 16, std::int64_t expertCount = 6, std::int64_t k = 2,
                        std::int64_t inner = 8, std::int64_t sharedInner = 12, float limit = 0.75f) {
        const int H = static_cast<int>(hidden);
        const int mix = static_cast<int>(n * (n + 2));
        geometry = {3, hidden, n, 3, 1e-6f, 1e-6f, expertCount, k, sharedInner, true, 1.5f, limit};
        norm = seeded(11, {H}, 0.5, 1.5);
        router = seeded(12, {static_cast<int>(expertCount), H});
        hyperFunction = seeded(13, {mix, static_cast<int>(n) * H}, -0.3, 0.3);
        hyperScale = seeded(14, {3}, 0.2, 0.8);
        hyperBase = seeded(15, {mix}, -0.5, 0.5);
        bias = seeded(16, {static_cast<int>(expertCount)}, -0.2, 0.2);
        sharedGate = seeded(17, {static_cast<int>(sharedInner), H}, -0.6, 0.6);
        sharedUp = seeded(18, {static_cast<int>(sharedInner), H}, -0.6, 0.6);
        sharedDown = seeded(19, {H, static_cast<int>(sharedInner)}, -0.6, 0.6);
        for (std::int64_t e = 0; e < expertCount; ++e) {
            const auto seed = static_cast<std::uint32_t>(100 + 3 * e);
            v4reference::ExpertWeights w{seeded(seed, {static_cast<int>(inner), H}, -0.6, 0.6).matrix,
                                         seeded(seed + 1, {static_cast<int>(inner), H}, -0.6, 0.6).matrix,
                                         seeded(seed + 2, {H, static_cast<int>(inner)}, -0.6, 0.6).matrix};
            backend.matrices[ExpertProjection::w1].push_back(w.gate);
            backend.matrices[ExpertProjection::w3].push_back(w.up);
            backend.matrices[ExpertProjection::w2].push_back(w.down);
            experts.push_back(std::move(w));
        }
    }

    DeepSeekV4MoEFFN::Result apply(
        const tensor::array& residual, const DeepSeekV4Router::Choice& route,
        const DeepSeekV4MoEFFN::CancellationCheck& check = [] {}, DeepSeekV4PhaseAccounting* accounting = nullptr,
        bool validate = true) {
        return DeepSeekV4MoEFFN::apply(residual, route, norm.array, router.array, hyperFunction.array, hyperScale.array,
                                       hyperBase.array, linear(sharedGate.array), linear(sharedDown.array),
                                       linear(sharedUp.array), geometry, backend, check, accounting, validate);
    }

    struct Reference {
        v4reference::Matrix residual;  // [T, n·H]
        v4reference::RouterChoice choice;
    };
    // residual as [T, n·H]; hashIds empty for learned routing.
    Reference reference(const v4reference::Matrix& residual,
                        const std::vector<std::vector<std::int64_t>>& hashIds) const {
        using namespace v4reference;
        const auto& g = geometry;
        const Matrix mixes = hyperMixes(residual, hyperFunction.matrix, g.rmsNormEpsilon);
        const HyperSplit split =
            sinkhorn(mixes, hyperScale.matrix.values, hyperBase.matrix.values, g.hyperConnectionMultiplicity,
                     g.hyperConnectionSinkhornIterations, g.hyperConnectionEpsilon);
        const Matrix x = hyperInput(residual, split.pre, g.hyperConnectionMultiplicity);
        const Matrix xn = rmsNorm(x, norm.matrix.values, g.rmsNormEpsilon);
        Matrix logits = Matrix::zeros(xn.rows, g.expertCount);
        for (std::int64_t t = 0; t < xn.rows; ++t) {
            for (std::int64_t e = 0; e < g.expertCount; ++e) {
                double s = 0;
                for (std::int64_t c = 0; c < xn.cols; ++c) s += xn.at(t, c) * router.matrix.at(e, c);
                logits.at(t, e) = s;
            }
        }
        const std::vector<double> learnedBias = hashIds.empty() ? bias.matrix.values : std::vector<double>{};
        RouterChoice choice =
            route(logits, learnedBias, hashIds, g.expertsPerToken, g.normalizeRoutingWeights, g.routingScale);
        const ExpertWeights shared{sharedGate.matrix, sharedUp.matrix, sharedDown.matrix};
        const Matrix branch = moeFeedForward(xn, choice, experts, shared, g.swiGLULimit);
        return {hyperMerge(branch, residual, split.post, split.combination, g.hyperConnectionMultiplicity),
                std::move(choice)};
    }
};

}  // namespace corvane::v4test
