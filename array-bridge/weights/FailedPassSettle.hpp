// After a pass fails: waits until the work it handed to its stream has run. Until then that work
// holds the arrays it reads, and where those are made over read buffers in place (the read
// pipeline's extents), it holds the reads' room in the arena too; a pass that returns its failure
// before would leave reads held behind it. The stream's own errors are swallowed: the pass's
// failure is what the caller hears of.
#pragma once

#include "tensor/core/Device.hpp"

namespace corvane {

void settleFailedPass(const tensor::StreamOrDevice& stream = {}) noexcept;

}  // namespace corvane
