// The arithmetic conventions a Qwen4 container states and the operators follow: how a stored norm
// weight is applied, which group wins a tie in sparse-attention selection, and how the router turns
// logits into routing weights, each with its raw value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// How a stored norm weight w is applied: offsetOne scales by 1 + w, folded by w itself.
enum class Qwen4NormWeightConvention : std::uint8_t { offsetOne, folded };
// Which of two equally scored groups is chosen first.
enum class Qwen4SparseAttentionTieRule : std::uint8_t { lowerGroupIndex, higherGroupIndex };
// Softmax over all experts then the top k renormalised, or the top k logits then their softmax.
enum class Qwen4RouterArithmetic : std::uint8_t { softmaxThenTopK, topKThenSoftmax };

inline constexpr std::array<Qwen4NormWeightConvention, 2> allQwen4NormWeightConventions{
    Qwen4NormWeightConvention::offsetOne, Qwen4NormWeightConvention::folded};
inline constexpr std::array<Qwen4SparseAttentionTieRule, 2> allQwen4SparseAttentionTieRules{
    Qwen4SparseAttentionTieRule::lowerGroupIndex, Qwen4SparseAttentionTieRule::higherGroupIndex};
inline constexpr std::array<Qwen4RouterArithmetic, 2> allQwen4RouterArithmetics{Qwen4RouterArithmetic::softmaxThenTopK,
                                                                                Qwen4RouterArithmetic::topKThenSoftmax};

std::string_view rawValue(Qwen4NormWeightConvention convention);  // "offset_one", "folded"
std::string_view rawValue(Qwen4SparseAttentionTieRule rule);      // "lower", "higher"
std::string_view rawValue(Qwen4RouterArithmetic arithmetic);      // "softmax-then-top-k", "top-k-then-softmax"

// The value of a raw string; nothing for any other string.
std::optional<Qwen4NormWeightConvention> qwen4NormWeightConvention(std::string_view raw);
std::optional<Qwen4SparseAttentionTieRule> qwen4SparseAttentionTieRule(std::string_view raw);
std::optional<Qwen4RouterArithmetic> qwen4RouterArithmetic(std::string_view raw);

}  // namespace corvane
