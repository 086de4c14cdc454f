// The rotary turn DeepSeek's V4 and V4.1 share: channel pairs (2k, 2k + 1) of x turned by the
// given cosines and sines (broadcast against x's pairs), in float32, back in x's dtype; the
// host-made angle arrays it multiplies by; and the turn of only a row's trailing channels.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

// x [..., 2P] with cosine and sine broadcasting to [..., P] → x's shape and dtype.
tensor::array rotatePairs(const tensor::array& x, const tensor::array& cosine, const tensor::array& sine);

// The cosines and sines of `tokens` positions, `pairs` each in position order, as float32 arrays
// [tokens, 1, ..., pairs] of max(rank, 2) axes.
struct RotaryAngles {
    tensor::array cosine;
    tensor::array sine;
};
RotaryAngles rotaryAngles(const std::vector<float>& cosines, const std::vector<float>& sines, std::int64_t tokens,
                          std::int64_t pairs, int rank);

// x with its last `width` channels (width ≤ x's last extent) replaced by turn(those channels),
// the others passed through bit-identical; turn(x) itself when x is exactly that wide.
template <typename Turn>
tensor::array turnedTrailing(const tensor::array& x, std::int64_t width, Turn&& turn) {
    const std::int64_t extent = x.shape(-1);
    if (extent == width) return turn(x);
    tensor::Shape start(static_cast<std::size_t>(x.ndim()), 0);
    tensor::Shape stop = x.shape();
    stop.back() = static_cast<int32_t>(extent - width);
    const tensor::array lead = tensor::slice(x, start, stop);
    start.back() = static_cast<int32_t>(extent - width);
    stop.back() = static_cast<int32_t>(extent);
    return tensor::concatenate({lead, turn(tensor::slice(x, start, stop))}, -1);
}

}  // namespace corvane
