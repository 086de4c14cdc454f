/*
 * Fills new output arrays where each value is computed from its own position, never from the
 * previous element: ranges from start and step, random words from a key and a counter.
 */
#include "tensor/primitives/Creation.hpp"

#include <cstring>

#include "tensor/kernels/Convert.hpp"
#include "tensor/random/Threefry.hpp"

namespace tensor {

void Arange::eval(const std::vector<array>&, array& out) {
    out.set_data(allocator::malloc(out.nbytes()));
    const size_t n = out.size();
    kernels::dispatch_dtype(out.dtype(), [&](auto t) {
        using T = decltype(t);
        T* data = out.data<T>();
        for (size_t i = 0; i < n; ++i) {
            // Multiplying by i, rather than adding step repeatedly, keeps rounding errors from
            // piling up: start 1, step 0.5 gives 2.5 at i = 3.
            data[i] = kernels::convert_value<T>(start_ + static_cast<double>(i) * step_);
        }
    });
}

void RandomBits::eval(const std::vector<array>& inputs, array& out) {
    out.set_data(allocator::malloc(out.nbytes()));
    array key = inputs[0];
    const uint32_t* k = key.data<uint32_t>();
    const int64_t stride = key.strides().empty() ? 1 : key.strides().back();
    const uint32_t key0 = k[0];
    // The key may be a strided view, so its second word is not necessarily at k[1].
    const uint32_t key1 = k[stride];
    uint32_t* bits = out.data<uint32_t>();
    const size_t n = out.size();
    for (size_t i = 0; i < n; i += 2) {
        // One block gives two words, so the counter is i / 2; i >> 33 is its high half, (i / 2) >>
        // 32.
        const auto block =
            random::threefry2x32({key0, key1}, {static_cast<uint32_t>(i / 2), static_cast<uint32_t>(i >> 33)});
        bits[i] = block[0];
        // For odd n the second word of the last block is dropped.
        if (i + 1 < n) bits[i + 1] = block[1];
    }
}

}  // namespace tensor
