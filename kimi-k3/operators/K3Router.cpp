#include "kimi-k3/operators/K3Router.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kimi-k3/model/K3Projection.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/kernels/ReductionOrder.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane::K3Router {

namespace {

using tensor::array;

// Rows ranked by one task of the pool: about a tenth of a millisecond of sorting at K3's expert counts.
constexpr std::size_t routerRowsPerTask = 16;

// The values of an evaluated array as float32, read in place when they are dense float32 already.
std::vector<float> hostFloats(const array& a) {
    if (a.is_available() && a.dtype() == tensor::float32 && a.flags().row_contiguous && a.data_size() == a.size()) {
        const float* data = a.data<float>();
        return std::vector<float>(data, data + a.size());
    }
    array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    dense.eval();
    const float* data = dense.data<float>();
    return std::vector<float>(data, data + dense.size());
}

// A strict weak order on expert indices for one row: numbers descending, NaN after every number,
// equal scores (and two NaNs) toward the larger index.
struct ChoiceOrder {
    const float* scores;
    bool operator()(std::int64_t a, std::int64_t b) const {
        const float sa = scores[a];
        const float sb = scores[b];
        const bool nanA = std::isnan(sa);
        const bool nanB = std::isnan(sb);
        if (nanA != nanB) return nanB;
        if (!nanA && sa != sb) return sa > sb;
        return a > b;
    }
};

}  // namespace

Selection route(const array& x, const array& gateWeight, const array& correctionBias, const TinyK3Config& config) {
    const array logits =
        K3Projection::linear(tensor::astype(x, tensor::float32), tensor::astype(gateWeight, tensor::float32));
    return select(logits, correctionBias, config.numExperts, config.numExpertsPerToken, config.moeRenormalize,
                  config.routedScalingFactor);
}

Selection select(const array& logits, const array& correctionBias, std::int64_t experts, std::int64_t k,
                 bool renormalize, float scalingFactor) {
    using namespace tensor;
    const array scores = sigmoid(logits);
    const array scoresForChoice = add(scores, astype(correctionBias, float32));
    return selectScored(logits, scores, scoresForChoice, experts, k, renormalize, scalingFactor);
}

Selection selectScored(const array& logits, const array& scores, const array& scoresForChoice, std::int64_t experts,
                       std::int64_t k, bool renormalize, float scalingFactor) {
    using namespace tensor;
    tensor::eval({scores, scoresForChoice});
    const std::vector<float> hostScores = hostFloats(scores);
    const std::vector<float> hostChoice = hostFloats(scoresForChoice);
    const int rows = logits.shape(0);
    const auto width = static_cast<std::size_t>(experts);

    const auto rowCount = static_cast<std::size_t>(rows);
    const auto chosen = static_cast<std::size_t>(k);
    std::vector<std::vector<std::int64_t>> ids(rowCount);
    std::vector<double> margins(rowCount);
    std::vector<float> weights(rowCount * chosen);
    // Each row's choice is its own: the rows are ranked on the pool, a block of rows a task.
    tensor::parallel_for(rowCount, routerRowsPerTask, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int64_t> order(width);
        for (std::size_t t = begin; t < end; ++t) {
            const float* rowScores = hostScores.data() + t * width;
            const float* rowChoice = hostChoice.data() + t * width;
            std::iota(order.begin(), order.end(), std::int64_t{0});
            // The order is total (ties go by index), so the first k + 1 of a partial sort are those
            // of a full one.
            const auto ranked = std::min(order.size(), chosen + 1);
            std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(ranked), order.end(),
                              ChoiceOrder{rowChoice});
            ids[t].assign(order.begin(), order.begin() + k);
            for (std::size_t i = 0; i < chosen; ++i) weights[t * chosen + i] = rowScores[order[i]];
            const auto a = static_cast<double>(rowChoice[order[chosen - 1]]);
            const auto b = static_cast<double>(rowChoice[order[chosen]]);
            // The larger magnitude, the first one when the second is not larger (a NaN second
            // included).
            const double m = std::fabs(b) >= std::fabs(a) ? std::fabs(b) : std::fabs(a);
            margins[t] = m > 0 ? (a - b) / m : 0.0;
        }
    });
    // The weights' arithmetic on the host, operation for operation what the array expression
    // (chosen / (sum(chosen) + 1e-20)) * factor computes: the row sum in the library's reduction
    // order, then IEEE divisions and products, each rounded on its own.
    const auto chosenPerRow = static_cast<std::size_t>(k);
    for (int t = 0; t < rows; ++t) {
        float* row = weights.data() + static_cast<std::size_t>(t) * chosenPerRow;
        if (k > 1 && renormalize) {
            const float denominator = tensor::kernels::reductionOrderSum(row, chosenPerRow, 1) + 1e-20f;
            for (std::size_t j = 0; j < chosenPerRow; ++j) row[j] = row[j] / denominator;
        }
        for (std::size_t j = 0; j < chosenPerRow; ++j) row[j] = row[j] * scalingFactor;
    }
    return Selection{std::move(ids), array(weights.data(), Shape{rows, static_cast<int>(k)}, float32), logits,
                     scoresForChoice, std::move(margins)};
}

}  // namespace corvane::K3Router
