/*
 * Computes products of x with group-quantized weight matrices in plain scalar code, in either
 * orientation. Both paths convert x to float32, split each use in the plan into blocks, and run
 * every pair of use and block as one parallel task. The transposed path takes dot products with
 * weight rows and writes each output value once; the other adds scaled weight rows into the
 * outputs, so it has to zero them first.
 */
#include "tensor/quantized/detail/PortableProduct.hpp"

#include <algorithm>

#include "tensor/quantized/AffineBitStream.hpp"
#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"

namespace tensor {
namespace detail {
namespace {

// The masks keep the table index within 0..15 or 0..255, whatever higher bits the code carries.
float codeValue(QuantizationMode mode, uint32_t code) {
    switch (mode) {
        case QuantizationMode::affine:
            return static_cast<float>(code);
        case QuantizationMode::mxfp4:
            return e2m1Values[code & 0xF];
        case QuantizationMode::mxfp8:
            return e4m3Values[code & 0xFF];
    }
    return 0.0f;
}

// Weight row `row` of matrix `matrix`, columns [first, first + count), as float32.
void dequantizeRowPart(const QuantizedMatrices& weights, int64_t matrix, int64_t row, int64_t first, int64_t count,
                       float* out) {
    const QuantizedMatrices w = weights.matrix(matrix);
    const uint32_t* words = w.codes + row * w.wordsPerRow();
    // Scales and biases are numbered through the whole matrix: with 4 groups of 32 columns per
    // row, row 3 and column 70 use group 12 + 2 = 14.
    const int64_t groupBase = row * w.groupsPerRow();
    for (int64_t j = 0; j < count; ++j) {
        const int64_t column = first + j;
        const int64_t group = groupBase + column / w.groupSize;
        const float value = codeValue(w.mode, readCode(words, column, w.bits));
        const float scale = loadScalar(w.scales, w.scaleType, group);
        if (w.mode == QuantizationMode::affine) {
            const float product = scale * value;
            out[j] = product + loadScalar(w.biases, w.scaleType, group);
        } else {
            out[j] = scale * value;
        }
    }
}

}  // namespace

// Holds the rows of all x matrices end to end, so a row index from the plan times the inner size
// locates a row.
std::vector<float> xAsFloat(const QuantizedProduct& product) {
    const int64_t total = product.xMatrices * product.xRows * product.innerSize();
    std::vector<float> out(static_cast<size_t>(total));
    loadScalars(product.x, product.xType, 0, total, out.data());
    return out;
}

// Aims at about four tasks per thread over all uses. With 8 threads the target is 32 tasks: 1000
// rows and 2 uses give 63 rows per task, which a multiple of 32 rounds up to 64.
int64_t rowsPerTask(int64_t rows, int64_t uses, int64_t rowMultiple) {
    const int64_t target = std::max<int64_t>(1, int64_t{4} * parallelism());
    int64_t perTask = (rows * uses + target - 1) / target;
    perTask = std::clamp<int64_t>(perTask, 16, std::max<int64_t>(rows, 1));
    return (perTask + rowMultiple - 1) / rowMultiple * rowMultiple;
}

// `blocks` must be the value the caller used for its task count. With 3 blocks of 64 over 150
// columns, task 8 is use 2, block 2: it starts at column 128 and is cut short to 22 columns.
ColumnBlock startColumnBlock(const ProductPlan& plan, int64_t task, int64_t blocks, int64_t columnsPerTask, int64_t n) {
    const MatrixUse& use = plan.uses[static_cast<size_t>(task / blocks)];
    const int64_t first = (task % blocks) * columnsPerTask;
    const int64_t count = std::min(columnsPerTask, n - first);
    for (int64_t r = 0; r < use.rowCount; ++r) {
        float* out = plan.outRows[static_cast<size_t>(use.firstRow + r)] + first;
        std::fill(out, out + count, 0.0f);
    }
    return {use, first, count};
}

void runUntransposedProduct(const QuantizedProduct& product, const ProductPlan& plan) {
    const QuantizedMatrices& w = product.weights;
    const int64_t k = w.rows;
    const int64_t n = w.columns;
    const std::vector<float> x = xAsFloat(product);
    // Passing groupSize as the multiple makes every block start on a group boundary.
    const int64_t columnsPerTask = rowsPerTask(n, static_cast<int64_t>(plan.uses.size()), w.groupSize);
    const int64_t blocks = (n + columnsPerTask - 1) / columnsPerTask;
    parallelFor(static_cast<int64_t>(plan.uses.size()) * blocks, [&](int64_t task) {
        const auto [use, first, count] = startColumnBlock(plan, task, blocks, columnsPerTask, n);
        std::vector<float> row(static_cast<size_t>(count));
        // Each part of a weight row is dequantized once, then added to every output row of the
        // use, scaled by that row's x value.
        for (int64_t inner = 0; inner < k; ++inner) {
            dequantizeRowPart(w, use.matrix, inner, first, count, row.data());
            for (int64_t r = 0; r < use.rowCount; ++r) {
                const float xv = x[static_cast<size_t>(plan.xRows[static_cast<size_t>(use.firstRow + r)] * k + inner)];
                float* out = plan.outRows[static_cast<size_t>(use.firstRow + r)] + first;
                for (int64_t j = 0; j < count; ++j) out[j] += xv * row[static_cast<size_t>(j)];
            }
        }
    });
}

}  // namespace detail

void runQuantizedProductPortable(const QuantizedProduct& product) {
    const detail::ProductPlan plan = detail::planQuantizedProduct(product);
    if (!product.transpose) return detail::runUntransposedProduct(product, plan);
    const QuantizedMatrices& w = product.weights;
    const int64_t k = w.columns;
    const int64_t groups = w.groupsPerRow();
    const std::vector<float> x = detail::xAsFloat(product);
    const int64_t perTask = detail::rowsPerTask(w.rows, static_cast<int64_t>(plan.uses.size()), 1);
    const int64_t blocks = (w.rows + perTask - 1) / perTask;
    detail::parallelFor(static_cast<int64_t>(plan.uses.size()) * blocks, [&](int64_t task) {
        const detail::MatrixUse& use = plan.uses[static_cast<size_t>(task / blocks)];
        const QuantizedMatrices matrix = w.matrix(use.matrix);
        const int64_t first = (task % blocks) * perTask;
        const int64_t last = std::min(first + perTask, w.rows);
        // The buffer belongs to one task, so concurrent tasks never overwrite each other's decoded
        // codes.
        std::vector<float> weights(static_cast<size_t>(k));
        for (int64_t row = first; row < last; ++row) {
            const int64_t rowIndex = row;
            const uint32_t* words = matrix.codes + rowIndex * w.wordsPerRow();
            for (int64_t j = 0; j < k; ++j) {
                weights[static_cast<size_t>(j)] = detail::codeValue(w.mode, readCode(words, j, w.bits));
            }
            // The codes decoded above serve all x rows of the use; scale and bias are left out of
            // them and applied per group below.
            for (int64_t r = 0; r < use.rowCount; ++r) {
                const float* xr = x.data() + plan.xRows[static_cast<size_t>(use.firstRow + r)] * k;
                float total = 0.0f;
                for (int64_t g = 0; g < groups; ++g) {
                    // Scale and bias are constant within a group, so the sum of x * (scale * code
                    // + bias) becomes scale * dot + bias * sum. For x {1, 2}, codes {3, 1}, scale
                    // 0.5 and bias -1, dot is 5 and sum is 3, which adds 2.5 - 3 = -0.5.
                    float dot = 0.0f;
                    float sum = 0.0f;
                    for (int64_t j = g * w.groupSize; j < (g + 1) * w.groupSize; ++j) {
                        dot += xr[j] * weights[static_cast<size_t>(j)];
                        sum += xr[j];
                    }
                    const int64_t group = rowIndex * groups + g;
                    total += loadScalar(matrix.scales, w.scaleType, group) * dot;
                    if (w.mode == QuantizationMode::affine) {
                        total += loadScalar(matrix.biases, w.scaleType, group) * sum;
                    }
                }
                plan.outRows[static_cast<size_t>(use.firstRow + r)][row] = total;
            }
        }
    });
}

}  // namespace tensor
