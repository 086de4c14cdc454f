/*
 * Prices a request's length as a prefill part plus a decode part. Each part charges growth only:
 * the cost at the request's length less the cost at a free length, taken at the compression ratio
 * where that difference is largest, plus a charge for each token past a free count. The key counts
 * and array sizes below feed both parts. Results depend on the arguments alone, and a figure that
 * does not fit throws, so callers never see a wrapped number.
 */
#include "deepseek-v4/runner/DeepSeekV4LengthTransient.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::DeepSeekV4LengthTransient {

namespace {

constexpr std::int64_t freePromptTokens = 512;
// Equals 512 + 64 - 1, the last position decodeBytes finds for a prompt of 512 tokens and 64 new
// ones. Such a request costs 0 in both parts, so the three free limits belong together and should
// change together.
constexpr std::int64_t freeContextPositions = 575;
constexpr std::int64_t freeNewTokens = 64;
constexpr std::int64_t tailBytesPerToken = 2048;

[[noreturn, gnu::noinline]] void refuseLengthTransient(const std::string& message) {
    throw DeepSeekV4Error::configuration(message);
}

[[noreturn]] void refuseOverflow() { refuseLengthTransient("the length transient exceeds UInt64.max"); }
[[noreturn]] void refuseDimension() {
    refuseLengthTransient("a length-transient dimension is negative or unrepresentable");
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    const auto total = checkedAdd(a, b);
    if (!total) refuseOverflow();
    return *total;
}

// A dimension computed from configuration values: its 64-bit overflow is refused like a negative one.
std::int64_t dimensionSum(std::int64_t a, std::int64_t b) {
    const auto total = checkedAdd(a, b);
    if (!total) refuseDimension();
    return *total;
}

std::int64_t dimensionProduct(std::int64_t a, std::int64_t b) {
    const auto total = checkedMultiply(a, b);
    if (!total) refuseDimension();
    return *total;
}

// Ratio 0 is legal and leaves only the sliding window to attend; anything below it would give
// meaningless block counts in the divisions that follow.
void requireNonNegativeRatio(std::int64_t ratio) {
    if (ratio < 0) refuseLengthTransient("compression ratio " + std::to_string(ratio) + " is negative");
}

std::uint64_t rowSumProduct(std::uint64_t a, std::uint64_t b) {
    const auto total = checkedMultiply(a, b);
    if (!total) refuseLengthTransient("the attention row sum overflows UInt64");
    return *total;
}

// The sum over p = 1 ... n of min(p, w).
std::uint64_t windowPart(std::uint64_t window, std::uint64_t positions) {
    // Past the window each position adds a full `window`, after a ramp of 1 + 2 + ... + window.
    // With window 4 and 6 positions: 2 * 4 + 4 * 5 / 2 = 18, which is 1 + 2 + 3 + 4 + 4 + 4. One
    // of two neighbouring numbers is even, so the halving is exact.
    if (positions > window) {
        const auto full = checkedMultiply(positions - window, window);
        const auto ramp = checkedMultiply(window, window + 1);
        if (!full || !ramp) refuseOverflow();
        return add(*full, *ramp / 2);
    }
    const auto ramp = checkedMultiply(positions, positions + 1);
    if (!ramp) refuseOverflow();
    return *ramp / 2;
}

// The largest of `measure` over the ratio set (0 for an empty set).
template <typename Measure>
std::uint64_t largestOverRatios(const std::vector<std::int64_t>& ratios, Measure&& measure) {
    std::uint64_t largest = 0;
    for (const std::int64_t ratio : ratios) largest = std::max(largest, measure(ratio));
    return largest;
}

}  // namespace

// A zero dimension makes the result 0, but the factors are checked from left to right: an overflow
// before the zero, or a negative value after it, is still refused.
std::uint64_t product(std::initializer_list<std::int64_t> dimensions) {
    std::uint64_t result = 1;
    for (const std::int64_t dimension : dimensions) {
        if (dimension < 0) refuseDimension();
        const auto next = checkedMultiply(result, static_cast<std::uint64_t>(dimension));
        if (!next) refuseOverflow();
        result = *next;
    }
    return result;
}

std::uint64_t sum(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t total = 0;
    for (const std::uint64_t term : terms) total = add(total, term);
    return total;
}

// A configuration without layers gives an empty set, for which the growth figures come out as 0.
std::vector<std::int64_t> compressionRatioSet(const DeepSeekV4Config& config) {
    std::set<std::int64_t> ratios;
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        const std::int64_t ratio = config.compressionRatio(layer);
        requireNonNegativeRatio(ratio);
        ratios.insert(ratio);
    }
    return {ratios.begin(), ratios.end()};
}

std::int64_t perTokenPrefillBytes(const DeepSeekV4Config& config) {
    const std::int64_t H = config.hiddenSize;
    const std::int64_t M = config.hyperConnectionMultiplicity;
    const std::int64_t A = config.numberOfAttentionHeads;
    const std::int64_t D = config.attentionHeadDimension;
    const std::int64_t R = config.ropeHeadDimension;
    const std::int64_t IH = config.indexHeadCount;
    const std::int64_t ID = config.indexHeadDimension;
    const std::int64_t E = config.routedExpertCount;
    const std::int64_t K = config.expertsPerToken;
    const std::int64_t S = config.sharedExpertCount;
    const std::int64_t I = config.expertIntermediateSize;
    // The inner sums and doublings go through the signed checked helpers because product can only
    // check the factors it is handed, not how they were formed. A shared expert count below 1 is
    // priced as 1, while any other negative dimension is refused by product.
    const std::uint64_t total = sum({
        product({M, H, 4}),
        product({H, 6}),
        product({M, M, H, 4}),
        product({M, H, 4}),
        product({3, A, D, 4}),
        product({4, A, D, 4}),
        product({D, 4}),
        product({3, IH, ID, 4}),
        product({3, K, H, 4}),
        product({4, K, I, 4}),
        product({K, 8}),
        product({K, E, 5}),
        product({2, E, 4}),
        product({2, K, 8}),
        product({dimensionSum(M, 2), H, 4}),
        product({10, R, 4}),
        product({3, std::max<std::int64_t>(1, S), I, 4}),
        product({2, dimensionSum(dimensionProduct(2, D), dimensionProduct(2, ID)), 4}),
        product({dimensionSum(D, ID), 4}),
    });
    // The terms are summed unsigned, but prefillBytes hands the result back to product as a signed
    // dimension, so it must fit the signed range before the cast.
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuseLengthTransient("the per-token prefill transient overflows Int");
    }
    return static_cast<std::int64_t>(total);
}

std::uint64_t attentionRowSum(std::int64_t positions, std::int64_t ratio) {
    requireNonNegativeRatio(ratio);
    // Besides avoiding a division by zero, this return guarantees q >= 1 below, so that q - 1
    // cannot wrap.
    if (ratio == 0 || positions < ratio) return 0;
    const auto q = static_cast<std::uint64_t>(positions / ratio);
    const auto m = static_cast<std::uint64_t>(positions % ratio);
    // Each quotient from 1 to q - 1 occurs `ratio` times, and q itself occurs m + 1 times. For 10
    // positions at ratio 4, q = 2 and m = 2: the blocks give 4 * 1 = 4, the tail 2 * 3 = 6,
    // together 10.
    const std::uint64_t blocks = rowSumProduct(static_cast<std::uint64_t>(ratio), rowSumProduct(q, q - 1) / 2);
    const std::uint64_t tail = rowSumProduct(q, m + 1);
    return add(blocks, tail);
}

std::uint64_t attendedKeyCount(const DeepSeekV4Config& config, std::int64_t ratio, std::int64_t positions) {
    requireNonNegativeRatio(ratio);
    const auto window = static_cast<std::uint64_t>(std::max<std::int64_t>(0, config.slidingWindow));
    const std::int64_t n = std::max<std::int64_t>(0, positions);
    const std::uint64_t windowKeys = windowPart(window, static_cast<std::uint64_t>(n));
    if (ratio == 0) return windowKeys;
    // Ratio 4 is the one ratio whose compressed keys are capped, at indexTopK for each position.
    // With a cap below 1 only the window's keys remain.
    if (ratio == 4) {
        const std::int64_t topK = config.indexTopK;
        if (topK < 1) return windowKeys;
        // The last position whose block count is still under the cap. With topK 2 it is 7: over 13
        // positions, the first 7 give 4 keys and the other 6 give 2 each, 16 in all where the
        // uncapped sum would be 18.
        const std::int64_t dense = dimensionSum(dimensionProduct(4, topK), -1);
        std::uint64_t keys = add(windowKeys, attentionRowSum(std::min(dense, n), 4));
        if (dense < n) keys = add(keys, product({topK, n - dense}));
        return keys;
    }
    return add(windowKeys, attentionRowSum(n, ratio));
}

std::uint64_t prefillIndexBytes(const DeepSeekV4Config& config, std::int64_t ratio, std::int64_t positions) {
    const std::uint64_t keys = attendedKeyCount(config, ratio, positions);
    // Below 2^62 keys the multiplication by 4 further down cannot overflow, which is why it is
    // left unchecked.
    if (keys >= (std::uint64_t{1} << 62)) refuseLengthTransient("the prefill index arrays overflow UInt64");
    const std::int64_t n = positions;
    const std::int64_t w = std::min(config.slidingWindow, n);
    const std::uint64_t keyBytes = 4 * keys;
    if (ratio == 0) return sum({keyBytes, product({2, n, w, 8})});
    if (ratio == 4) {
        // Only whole blocks count, so 10 positions give q = 2. The index-head terms cover all q
        // blocks, while the term with the window takes at most indexTopK of them.
        const std::int64_t q = n / 4;
        return sum({keyBytes, product({2, n, config.indexHeadCount, q, 4}), product({2, n, q, 4}), product({q, 8}),
                    product({2, n, dimensionSum(w, std::min(q, config.indexTopK)), 8}),
                    product({q, config.attentionHeadDimension, 4})});
    }
    const std::int64_t e = n / ratio;
    return sum({keyBytes, product({2, n, dimensionSum(w, e), 8}), product({e, config.attentionHeadDimension, 4})});
}

std::uint64_t prefillBytes(const DeepSeekV4Config& config, std::int64_t promptTokens) {
    if (promptTokens <= freePromptTokens) return 0;
    const std::vector<std::int64_t> ratios = compressionRatioSet(config);
    // Linear in the tokens past the free prompt: a prompt of 600 tokens pays for 88.
    const std::uint64_t perToken = product({perTokenPrefillBytes(config), promptTokens - freePromptTokens});
    const std::uint64_t growth = largestOverRatios(ratios, [&](std::int64_t ratio) {
        const std::uint64_t atPrompt = prefillIndexBytes(config, ratio, promptTokens);
        const std::uint64_t atFree = prefillIndexBytes(config, ratio, freePromptTokens);
        // Taking the smaller value keeps the unsigned subtraction from wrapping: if the free
        // prompt were the dearer one, the growth would be 0.
        return atPrompt - std::min(atFree, atPrompt);
    });
    return add(perToken, growth);
}

std::int64_t keysPerQuery(const DeepSeekV4Config& config, std::int64_t ratio, std::int64_t positions) {
    requireNonNegativeRatio(ratio);
    // Follows the same rules as attendedKeyCount, but for a single query at the last position
    // instead of the total over all of them. With window 8, indexTopK 2 and 20 positions, ratio 4
    // gives 8 + min(5, 2) = 10 keys and ratio 5 gives 8 + 4 = 12. Keep the two functions in step
    // when a ratio's rule changes.
    const std::int64_t w = std::min(config.slidingWindow, positions);
    if (ratio == 0) return w;
    if (ratio == 4) return dimensionSum(w, std::min(positions / 4, config.indexTopK));
    return dimensionSum(w, positions / ratio);
}

std::uint64_t decodeStepBytes(const DeepSeekV4Config& config, std::int64_t ratio, std::int64_t positions) {
    const std::int64_t keys = keysPerQuery(config, ratio, positions);
    const std::int64_t A = config.numberOfAttentionHeads;
    const std::int64_t D = config.attentionHeadDimension;
    std::uint64_t bytes = sum({product({2, A, keys, D, 4}), product({2, keys, D, 4})});
    // Uses the uncapped block count even at ratio 4, unlike `keys` above, so this term goes on
    // growing with the context after the top-K cap is reached.
    if (ratio >= 1) {
        const std::int64_t w = std::min(config.slidingWindow, positions);
        bytes = add(bytes, product({dimensionSum(w, positions / ratio), D, 4}));
    }
    if (ratio == 4) {
        bytes = add(bytes, product({2, config.indexHeadCount, positions / 4, 4}));
        bytes = add(bytes, product({3, positions / 4, 8}));
    }
    return bytes;
}

std::uint64_t decodeBytes(const DeepSeekV4Config& config, std::int64_t promptTokens, std::int64_t newTokens) {
    // prompt + new - 1, formed so that no intermediate step overflows where the result fits.
    const auto lastPosition = newTokens >= 1 ? checkedAdd(promptTokens, newTokens - 1)
                                             : checkedAdd(checkedAdd(promptTokens, newTokens), std::int64_t{-1});
    // With newTokens below 1 the subtraction is done last, because newTokens - 1 could itself
    // underflow. Such counts arrive only by a direct call, as bytes refuses them first.
    if (!lastPosition) refuseLengthTransient("the request's positions overflow Int");
    const std::int64_t P = *lastPosition;
    std::uint64_t growth = 0;
    // Growth is priced for the step at the last position alone and not added up over the steps, so
    // it stands for a peak.
    if (P > freeContextPositions) {
        const std::vector<std::int64_t> ratios = compressionRatioSet(config);
        growth = largestOverRatios(ratios, [&](std::int64_t ratio) {
            const std::uint64_t atLast = decodeStepBytes(config, ratio, P);
            const std::uint64_t atFree = decodeStepBytes(config, ratio, freeContextPositions);
            return atLast - std::min(atFree, atLast);
        });
    }
    // Independent of the context's length: a prompt of 1 token with 100 new ones ends at position
    // 100 and has no growth, yet pays 36 * 2048 = 73,728 bytes here.
    const std::uint64_t tail = newTokens > freeNewTokens ? product({tailBytesPerToken, newTokens - freeNewTokens}) : 0;
    return add(growth, tail);
}

std::uint64_t bytes(const DeepSeekV4Config& config, std::int64_t promptTokens, std::int64_t newTokens) {
    // The two parts do not refuse a count of 0 themselves; prefillBytes would simply return 0 for
    // it.
    if (promptTokens < 1 || newTokens < 1) {
        refuseLengthTransient("the length transient needs a prompt and a reply of at least one token");
    }
    const std::uint64_t prefill = prefillBytes(config, promptTokens);
    return add(prefill, decodeBytes(config, promptTokens, newTokens));
}

std::uint64_t prefillAttentionBound(const DeepSeekV4Config& config, std::int64_t promptTokens) {
    if (promptTokens <= freePromptTokens) return 0;
    const std::vector<std::int64_t> ratios = compressionRatioSet(config);
    const std::uint64_t scoreBytesPerKey =
        product({2, config.numberOfAttentionHeads, config.attentionHeadDimension, 4});
    // This is the whole score size at the prompt's length, not the difference from the free prompt
    // that prefillBytes charges, so it jumps from 0 to its full value at 513 tokens.
    return largestOverRatios(ratios, [&](std::int64_t ratio) {
        const auto bound = checkedMultiply(scoreBytesPerKey, attendedKeyCount(config, ratio, promptTokens));
        if (!bound) refuseLengthTransient("the prefill attention bound exceeds UInt64.max");
        return *bound;
    });
}

}  // namespace corvane::DeepSeekV4LengthTransient
