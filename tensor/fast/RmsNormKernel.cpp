#include "tensor/fast/RmsNormKernel.hpp"

#include <cmath>
#include <vector>

#include "tensor/quantized/detail/ParallelFor.hpp"

namespace tensor {

void rmsNormRows(const void* x, const void* weight, KernelScalar type, int64_t rows, int64_t columns, float eps,
                 void* out) {
    std::vector<float> w;
    if (weight != nullptr) {
        w.resize(static_cast<size_t>(columns));
        loadScalars(weight, type, 0, columns, w.data());
    }
    const int64_t rowsPerTask = std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(columns, 1));
    const int64_t tasks = (rows + rowsPerTask - 1) / rowsPerTask;
    detail::parallelFor(tasks, [&](int64_t task) {
        std::vector<float> row(static_cast<size_t>(columns));
        const int64_t last = std::min(rows, (task + 1) * rowsPerTask);
        for (int64_t r = task * rowsPerTask; r < last; ++r) {
            loadScalars(x, type, r * columns, columns, row.data());
            float squares = 0.0f;
            for (float v : row) squares += v * v;
            const float inverse = 1.0f / std::sqrt(squares / static_cast<float>(columns) + eps);
            for (int64_t i = 0; i < columns; ++i) {
                float y = roundTo(row[static_cast<size_t>(i)] * inverse, type);
                if (!w.empty()) y = y * w[static_cast<size_t>(i)];
                row[static_cast<size_t>(i)] = y;
            }
            storeScalars(row.data(), columns, type, out, r * columns);
        }
    });
}

}  // namespace tensor
