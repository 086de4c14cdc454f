#include "array-bridge/weights/FailedPassSettle.hpp"

namespace corvane {

void settleFailedPass(const tensor::StreamOrDevice& stream) noexcept {
    try {
        tensor::synchronize(tensor::to_stream(stream));
    } catch (...) {
        // The caller rethrows the pass's own failure.
    }
}

}  // namespace corvane
