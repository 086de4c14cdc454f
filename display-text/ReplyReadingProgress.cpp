/*
 * Turns raw reading counters into a bounded pair of units and a text. The inputs are clamped
 * first, so the helpers see no negative operands and unitsDone stays between 0 and a total of at
 * least 1.
 */
#include "display-text/ReplyReadingProgress.hpp"

#include <algorithm>
#include <limits>

namespace corvane {

namespace {

constexpr std::int64_t readingProgressMaximum = std::numeric_limits<std::int64_t>::max();

// Overflow is answered with the maximum, which is right only for operands that are not negative.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return readingProgressMaximum;
    return out;
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return readingProgressMaximum;
    return out;
}

}  // namespace

ReplyReadingProgress replyReadingProgress(std::int64_t promptTokens, std::int64_t tokensRead, std::int64_t layersDone,
                                          std::int64_t layersPerToken, bool layerCountKnown) {
    const std::int64_t prompt = promptTokens > 1 ? promptTokens : 1;
    const std::int64_t done = std::clamp<std::int64_t>(tokensRead, 0, prompt);
    std::int64_t unitsPerToken = 1;
    std::int64_t partial = 0;
    if (layerCountKnown) {
        unitsPerToken = layersPerToken >= 1 ? layersPerToken : 1;
        // Layers of the token being read count as part of it: with 12 tokens read and 30 of 61
        // layers done, the result is 12 * 61 + 30 = 762 units of 2440. The cap keeps a token from
        // counting for more than itself.
        if (tokensRead < prompt && layersDone >= 0) partial = std::min(layersDone, unitsPerToken);
    }
    const std::int64_t total = saturatingProduct(prompt, unitsPerToken);
    const std::int64_t unitsDone = std::min(saturatingSum(saturatingProduct(done, unitsPerToken), partial), total);
    // The text counts whole tokens, so layers of the first token move the units but not the words.
    std::string text =
        done == 0 ? "Reading your message" : std::to_string(done) + " of " + std::to_string(prompt) + " tokens";
    return {unitsDone, total, std::move(text)};
}

}  // namespace corvane
