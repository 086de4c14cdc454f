// The order the library's float32 sums add their values in, for host loops that must give the
// same bits as a sum the graph would take: eight running partials (the values past the last
// whole eight into the first), then a fixed tree, from zero; over more values than one run,
// runs of reductionRun values, each run's total added to the running sum.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tensor::kernels {

// The values one run of a float32 sum takes.
inline constexpr std::size_t reductionRun = 1024;

// sum_j values[j * stride] for j < count (count at most reductionRun), as one run sums them.
inline float reductionOrderSum(const float* values, std::size_t count, std::size_t stride) {
    float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) partial[j] += values[(i + j) * stride];
    }
    for (; i < count; ++i) partial[0] += values[i * stride];
    const float left = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    const float right = (partial[4] + partial[5]) + (partial[6] + partial[7]);
    const float tree = left + right;
    return 0.0f + tree;
}

// sum_j values[j * stride] for j < count, any count, as the library's float32 sums reduce it.
inline float chunkedReductionOrderSum(const float* values, std::size_t count, std::size_t stride) {
    float total = 0.0f;
    for (std::size_t done = 0; done < count; done += reductionRun)
        total += reductionOrderSum(values + done * stride, std::min(reductionRun, count - done), stride);
    return total;
}

}  // namespace tensor::kernels
