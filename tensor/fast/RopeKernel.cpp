#include "tensor/fast/RopeKernel.hpp"

#include <cmath>

#include "tensor/quantized/detail/ParallelFor.hpp"

namespace tensor {

std::vector<float> ropeInverseFrequencies(float base, int dims) {
    const int half = dims / 2;
    std::vector<float> out(static_cast<size_t>(half));
    const float logBase = std::log2(base);
    for (int i = 0; i < half; ++i) {
        out[static_cast<size_t>(i)] = std::exp2(-(static_cast<float>(i) / static_cast<float>(half)) * logBase);
    }
    return out;
}

void ropeRows(const RopeLayout& layout, const void* x, KernelScalar type, const int64_t* offsets, int64_t offsetCount,
              const float* inverseFrequencies, void* out) {
    const int64_t rows = layout.batch * layout.heads * layout.positions;
    const int half = layout.dims / 2;
    const int64_t rowsPerTask = std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(layout.width, 1));
    const int64_t tasks = (rows + rowsPerTask - 1) / rowsPerTask;
    detail::parallelFor(tasks, [&](int64_t task) {
        std::vector<float> in(static_cast<size_t>(layout.width));
        std::vector<float> result(static_cast<size_t>(layout.width));
        const int64_t last = std::min(rows, (task + 1) * rowsPerTask);
        for (int64_t r = task * rowsPerTask; r < last; ++r) {
            const int64_t t = r % layout.positions;
            const int64_t b = r / (layout.positions * layout.heads);
            const int64_t offset = offsets[offsetCount == 1 ? 0 : b];
            const float position = layout.scale * static_cast<float>(t + offset);
            loadScalars(x, type, r * layout.width, layout.width, in.data());
            result = in;
            for (int i = 0; i < half; ++i) {
                const float theta = position * inverseFrequencies[i];
                const float c = std::cos(theta);
                const float s = std::sin(theta);
                const int64_t first = layout.traditional ? 2 * i : i;
                const int64_t second = layout.traditional ? 2 * i + 1 : i + half;
                const float a = in[static_cast<size_t>(first)];
                const float bValue = in[static_cast<size_t>(second)];
                result[static_cast<size_t>(first)] = a * c - bValue * s;
                result[static_cast<size_t>(second)] = a * s + bValue * c;
            }
            storeScalars(result.data(), layout.width, type, out, r * layout.width);
        }
    });
}

}  // namespace tensor
