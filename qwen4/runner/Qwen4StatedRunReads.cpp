#include "qwen4/runner/Qwen4StatedRunReads.hpp"

#include <stdexcept>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane::Qwen4StatedRun {

std::optional<std::uint64_t> Reads::checkedTotal() const {
    return checkedSum(std::initializer_list<std::uint64_t>{layerDense, finalMixer, head, embedding, ngram, experts});
}

std::uint64_t Reads::total() const {
    if (const auto sum = checkedTotal()) return *sum;
    throw std::overflow_error("the bytes a Qwen4 turn read exceed 64 bits");
}

}  // namespace corvane::Qwen4StatedRun
