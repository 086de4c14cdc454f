// How a Qwen4 router turns logits into routing weights: softmax over all experts then the top k
// renormalised, or the top k logits then a softmax over them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

enum class Qwen4RouterArithmetic : std::uint8_t { softmaxThenTopK, topKThenSoftmax };

inline constexpr std::array<Qwen4RouterArithmetic, 2> allQwen4RouterArithmetics{
    Qwen4RouterArithmetic::softmaxThenTopK, Qwen4RouterArithmetic::topKThenSoftmax};

std::string_view rawValue(Qwen4RouterArithmetic arithmetic);  // "softmax-then-top-k", "top-k-then-softmax"
// The arithmetic of a raw value; nothing for any other string.
std::optional<Qwen4RouterArithmetic> qwen4RouterArithmetic(std::string_view raw);

}  // namespace corvane
