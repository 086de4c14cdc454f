/*
 * Runs the checks from shapes to limits, each relying on the ones before it, and hands the first
 * failure's message to the caller's refuse. Only metadata and host values are looked at; no array
 * is evaluated here.
 */
#include "deepseek-arithmetic/RoutedExpertArguments.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "deepseek-arithmetic/OperatorSupport.hpp"

namespace corvane::deepseekV4 {

std::int64_t checkedRoutedArguments(const tensor::array& input, const std::vector<std::vector<std::int64_t>>& expertIds,
                                    const tensor::array& routingWeights, float swiGLULimit,
                                    const RoutedArgumentWords& words,
                                    const std::function<void(std::string message)>& refuse) {
    // The throw keeps a refuse that returns from letting the later checks run on arguments already
    // found bad.
    const auto fail = [&refuse](std::string message) {
        refuse(std::move(message));
        throw std::logic_error("a routed-expert refusal returned");
    };
    if (input.ndim() != 2 || input.shape(0) <= 0 || input.shape(1) <= 0) {
        fail(std::string("input must be a non-empty [tokens, ") + words.width + "] matrix, got " +
             shapeText(input.shape()));
    }
    const std::int64_t tokens = input.shape(0);
    // The size test comes first: with tokens at least 1 it proves there is a front row before
    // front() is read.
    bool rectangular = static_cast<std::int64_t>(expertIds.size()) == tokens && !expertIds.front().empty();
    for (const auto& row : expertIds) rectangular = rectangular && row.size() == expertIds.front().size();
    if (!rectangular) fail("expert ids must be a rectangular row per input token");
    const auto routes = static_cast<std::int64_t>(expertIds.front().size());
    if (routingWeights.ndim() != 2 || routingWeights.shape(0) != tokens || routingWeights.shape(1) != routes) {
        fail("routing weights must be [" + std::to_string(tokens) + ", " + std::to_string(routes) + "], got " +
             shapeText(routingWeights.shape()));
    }
    if (!std::isfinite(swiGLULimit) || swiGLULimit < 0) fail("SwiGLU limit must be finite and nonnegative");
    // Dividing the limit avoids forming a product that could overflow; tokens is at least 1 here,
    // so the division is defined.
    if (routes > std::numeric_limits<std::int32_t>::max() / tokens) {
        fail(std::string("token-by-") + words.work + " work count overflows Int");
    }
    return routes;
}

}  // namespace corvane::deepseekV4
