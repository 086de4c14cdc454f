// The rotary turn DeepSeek's V4 and V4.1 share: channel pairs (2k, 2k + 1) of x turned by the
// given cosines and sines (broadcast against x's pairs), in float32, back in x's dtype.
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane {

// x [..., 2P] with cosine and sine broadcasting to [..., P] → x's shape and dtype.
tensor::array rotatePairs(const tensor::array& x, const tensor::array& cosine, const tensor::array& sine);

}  // namespace corvane
