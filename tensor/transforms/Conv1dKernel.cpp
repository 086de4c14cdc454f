/*
 * Computes a grouped convolution by making each output position of each batch entry one parallel
 * task. The weights are converted to float once and then only read by the tasks. A task gathers
 * its input window, sums it per output channel and stores one row of outChannels values, so no two
 * tasks write the same elements.
 */
#include "tensor/transforms/Conv1dKernel.hpp"

#include <vector>

#include "tensor/quantized/detail/ParallelFor.hpp"

namespace tensor {

void conv1dRows(const Conv1dLayout& layout, const void* x, const void* w, KernelScalar type, void* out) {
    const int64_t outLength = layout.outLength();
    // Groups must divide both channel counts; conv1d checks this before a node is built.
    const int64_t perGroupIn = layout.inChannels / layout.groups;
    const int64_t perGroupOut = layout.outChannels / layout.groups;
    std::vector<float> weights(static_cast<size_t>(layout.outChannels * layout.kernel * perGroupIn));
    loadScalars(w, type, 0, static_cast<int64_t>(weights.size()), weights.data());
    detail::parallelFor(layout.batch * outLength, [&](int64_t task) {
        const int64_t n = task / outLength;
        const int64_t t = task % outLength;
        // The zeros are the padding: a position outside the input is skipped below and its slot
        // keeps 0.
        std::vector<float> input(static_cast<size_t>(layout.kernel * layout.inChannels), 0.0f);
        for (int64_t k = 0; k < layout.kernel; ++k) {
            const int64_t position = t * layout.stride - layout.padding + k * layout.dilation;
            if (position < 0 || position >= layout.length) continue;
            loadScalars(x, type, (n * layout.length + position) * layout.inChannels, layout.inChannels,
                        input.data() + k * layout.inChannels);
        }
        std::vector<float> result(static_cast<size_t>(layout.outChannels));
        for (int64_t o = 0; o < layout.outChannels; ++o) {
            // With 6 inputs, 4 outputs and 2 groups, output 3 belongs to group 3 / 2 = 1 and reads
            // inputs 3 to 5.
            const int64_t firstIn = (o / perGroupOut) * perGroupIn;
            float sum = 0.0f;
            for (int64_t k = 0; k < layout.kernel; ++k) {
                const float* in = input.data() + k * layout.inChannels + firstIn;
                const float* wk = weights.data() + (o * layout.kernel + k) * perGroupIn;
                for (int64_t c = 0; c < perGroupIn; ++c) sum += in[c] * wk[c];
            }
            result[static_cast<size_t>(o)] = sum;
        }
        storeScalars(result.data(), layout.outChannels, type, out, task * layout.outChannels);
    });
}

}  // namespace tensor
