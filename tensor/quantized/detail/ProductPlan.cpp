/*
 * Checks every index pair before building anything, then orders pair positions by weight matrix
 * and appends their rows, so each use owns one contiguous run of two parallel lists: the x row to
 * read and, at the same index, where its result goes.
 */
#include "tensor/quantized/detail/ProductPlan.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace tensor::detail {

ProductPlan planQuantizedProduct(const QuantizedProduct& product) {
    const int64_t batch = product.batch;
    for (int64_t b = 0; b < batch; ++b) {
        if (product.lhs[b] >= product.xMatrices) {
            throw std::out_of_range("[gather_qmm] lhs index " + std::to_string(product.lhs[b]) + " at position " +
                                    std::to_string(b) + " is outside [0, " + std::to_string(product.xMatrices) + ").");
        }
        if (product.rhs[b] >= product.weights.count) {
            throw std::out_of_range("[gather_qmm] rhs index " + std::to_string(product.rhs[b]) + " at position " +
                                    std::to_string(b) + " is outside [0, " + std::to_string(product.weights.count) +
                                    ").");
        }
    }
    std::vector<int64_t> order(static_cast<size_t>(batch));
    std::iota(order.begin(), order.end(), int64_t{0});
    // For rhs {2, 0, 2} the order becomes {1, 0, 2}: stable sorting keeps pairs of one matrix in
    // call order. An rhs already sorted keeps the identity order.
    if (!std::is_sorted(product.rhs, product.rhs + batch)) {
        std::stable_sort(order.begin(), order.end(),
                         [&](int64_t a, int64_t b) { return product.rhs[a] < product.rhs[b]; });
    }
    ProductPlan plan;
    const int64_t m = product.xRows;
    const int64_t n = product.outputColumns();
    plan.xRows.reserve(static_cast<size_t>(batch * m));
    plan.outRows.reserve(static_cast<size_t>(batch * m));
    for (int64_t position = 0; position < batch; ++position) {
        const int64_t b = order[static_cast<size_t>(position)];
        const uint32_t matrix = product.rhs[b];
        // Equal matrices are now adjacent, so comparing with the last use suffices: that rhs with
        // m = 4 gives uses {0, 0, 4} and {2, 4, 8}.
        if (plan.uses.empty() || plan.uses.back().matrix != matrix) {
            plan.uses.push_back({matrix, static_cast<int64_t>(plan.xRows.size()), 0});
        }
        for (int64_t i = 0; i < m; ++i) {
            plan.xRows.push_back(static_cast<int64_t>(product.lhs[b]) * m + i);
            // Addressed by b, the pair's place in the batch, rather than by position, so the
            // reordering never moves a result.
            plan.outRows.push_back(product.outTable != nullptr ? product.outTable[b] + i * n
                                                               : product.out + (b * m + i) * n);
        }
        plan.uses.back().rowCount += m;
    }
    return plan;
}

}  // namespace tensor::detail
