// Raw values of the Qwen4 conventions.
#include "qwen4/conventions/Qwen4Conventions.hpp"

namespace corvane {
namespace {

// Translates each convention enum to its raw string and back. The rawValue overloads hold the
// spellings, and the three named lookups pass their list of enumerators to one template that
// searches it through those overloads, so the strings are written in one place.
template <typename Value, size_t N>
std::optional<Value> parse(const std::array<Value, N>& all, std::string_view raw) {
    // The match is exact and case-sensitive. An enumerator left out of its list would never be
    // found here.
    for (const auto value : all) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

}  // namespace

// Each overload tests only the first enumerator and spells anything else as the second, so a third
// would need its own branch.
std::string_view rawValue(Qwen4NormWeightConvention convention) {
    return convention == Qwen4NormWeightConvention::offsetOne ? "offset_one" : "folded";
}
std::string_view rawValue(Qwen4SparseAttentionTieRule rule) {
    return rule == Qwen4SparseAttentionTieRule::lowerGroupIndex ? "lower" : "higher";
}
std::string_view rawValue(Qwen4RouterArithmetic arithmetic) {
    return arithmetic == Qwen4RouterArithmetic::softmaxThenTopK ? "softmax-then-top-k" : "top-k-then-softmax";
}

std::optional<Qwen4NormWeightConvention> qwen4NormWeightConvention(std::string_view raw) {
    return parse(allQwen4NormWeightConventions, raw);
}
std::optional<Qwen4SparseAttentionTieRule> qwen4SparseAttentionTieRule(std::string_view raw) {
    return parse(allQwen4SparseAttentionTieRules, raw);
}
std::optional<Qwen4RouterArithmetic> qwen4RouterArithmetic(std::string_view raw) {
    return parse(allQwen4RouterArithmetics, raw);
}

}  // namespace corvane
