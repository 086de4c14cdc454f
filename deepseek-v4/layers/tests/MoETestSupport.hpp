// Test doubles for the V4 feed-forward: routed-expert tiles made from host matrices (counting its
// calls), and seeded MoE weights held both as arrays and as the float64 reference's matrices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "deepseek-v4/reference/V4ReferenceFeedForward.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "experts/testing/MXFP4ExpertStack.hpp"

namespace corvane::v4test {

// Expert e's projection p is matrices[p][e] ([out, in], values MXFP4 holds exactly: see
// mxfp4Seeded), lent to the routed step as canonical MXFP4 tiles in memory, one tile per expert,
// every layer alike. Counts the reads it is asked to start and the projections it lends.
class HostExpertBackend : public RoutedExpertTiles {
public:
    std::map<ExpertProjection, std::vector<v4reference::Matrix>> matrices;
    std::int64_t projectionCalls = 0;
    std::int64_t prefetchCalls = 0;

    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection projection) const override {
        return stack(projection).format();
    }
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&, const std::vector<std::int64_t>&) override {
        ++prefetchCalls;
    }
    void forEachLandedGroup(std::int64_t, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        ++projectionCalls;
        stack(projection).forEachLandedGroup(experts, compute);
    }

private:
    // Made from the matrices when first asked for (the tests fill them before any run).
    const testing::MXFP4ExpertStack& stack(ExpertProjection projection) const {
        auto found = stacks_.find(projection);
        if (found == stacks_.end()) {
            const std::vector<v4reference::Matrix>& experts = matrices.at(projection);
            std::vector<std::vector<float>> values;
            for (const v4reference::Matrix& m : experts) values.emplace_back(m.values.begin(), m.values.end());
            found =
                stacks_
                    .emplace(projection, testing::MXFP4ExpertStack(experts.front().rows, experts.front().cols, values))
                    .first;
        }
        return found->second;
    }
    mutable std::map<ExpertProjection, testing::MXFP4ExpertStack> stacks_;
};

// Seeded values in [low, high] rounded to MXFP4 ([rows, cols], cols a multiple of 32).
inline v4reference::Matrix mxfp4Seeded(std::uint32_t seed, std::int64_t rows, std::int64_t cols, double low,
                                       double high) {
    const Seeded s = seeded(seed, {static_cast<int>(rows), static_cast<int>(cols)}, low, high);
    const std::vector<float> values(s.matrix.values.begin(), s.matrix.values.end());
    const std::vector<float> snapped = testing::snappedToMXFP4(values, rows, cols);
    return {rows, cols, std::vector<double>(snapped.begin(), snapped.end())};
}

// x [rows, in] times wᵀ for a float32 weight array [out, in].
inline DeepSeekV4MoEFFN::Projection linear(const tensor::array& weight) {
    return [weight](const tensor::array& x) {
        return tensor::matmul(tensor::astype(x, tensor::float32), tensor::transpose(weight));
    };
}

// Seeded weights of one MoE layer: n streams of width H, E experts of width I (both multiples of
// 32, the routed experts' values MXFP4), shared width S.
struct MoEFixture {
    DeepSeekV4MoEFFN::Geometry geometry;
    Seeded norm, router, hyperFunction, hyperScale, hyperBase, bias;
    Seeded sharedGate, sharedUp, sharedDown;
    std::vector<v4reference::ExpertWeights> experts;
    HostExpertBackend backend;

    explicit MoEFixture(std::int64_t n = 2, std::int64_t hidden = 32, std::int64_t expertCount = 6, std::int64_t k = 2,
                        std::int64_t inner = 32, std::int64_t sharedInner = 12, float limit = 0.75f) {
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
            v4reference::ExpertWeights w{mxfp4Seeded(seed, inner, hidden, -0.6, 0.6),
                                         mxfp4Seeded(seed + 1, inner, hidden, -0.6, 0.6),
                                         mxfp4Seeded(seed + 2, hidden, inner, -0.6, 0.6)};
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
