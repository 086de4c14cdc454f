// The pooling of DeepSeek's V4 and V4.1 key-value compressors: rows weighted by the softmax of
// their scores down one axis, then summed along it.
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane {

// sum(values · softmax(scores, axis, precise), axis), the axis kept as extent 1 when keepAxis.
tensor::array softmaxPooled(const tensor::array& values, const tensor::array& scores, int axis, bool keepAxis = false);

}  // namespace corvane
