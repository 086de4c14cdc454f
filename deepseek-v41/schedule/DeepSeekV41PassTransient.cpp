// The closed-form pass transient estimate, in overflow-checked unsigned 64-bit arithmetic.
#include "deepseek-v41/schedule/DeepSeekV41PassTransient.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {

namespace {

[[noreturn]] void overflow() {
    throw DeepSeekV41Error::configuration("the pass transient estimate does not fit in 64 bits");
}

// A byte or element count whose sums and products refuse to wrap.
struct Count {
    std::uint64_t value = 0;
};

// The builtin stores the wrapped sum and reports the overflow, so the throw comes before a wrapped
// value can reach a caller.
Count operator+(Count a, Count b) {
    Count r;
    if (__builtin_add_overflow(a.value, b.value, &r.value)) overflow();
    return r;
}

Count operator*(Count a, Count b) {
    Count r;
    if (__builtin_mul_overflow(a.value, b.value, &r.value)) overflow();
    return r;
}

// Lets a plain coefficient lead a product: 2 * h * m groups as (2 * h) * m, so both
// multiplications are checked.
Count operator*(std::uint64_t a, Count b) { return Count{a} * b; }

// A configuration size or a context, which must not be negative.
Count size(std::int64_t value, const char* name) {
    // Tested before the cast, since -1 would otherwise become the largest unsigned value.
    if (value < 0) {
        throw DeepSeekV41Error::configuration(std::string("the pass transient estimate needs a non-negative ") + name +
                                              "; got " + std::to_string(value));
    }
    return Count{static_cast<std::uint64_t>(value)};
}

}  // namespace

DeepSeekV41PassTransient DeepSeekV41PassTransient::estimate(const DeepSeekV41Config& config, std::int64_t tokens,
                                                            std::int64_t context, bool continues) {
    const Count h = size(config.hiddenSize, "hidden size");
    const Count m = size(config.hyperConnectionMultiplicity, "hyper-connection multiplicity");
    const Count s = size(config.hyperConnectionSinkhornIterations, "Sinkhorn iteration count");
    const Count q = size(config.queryLowRank, "query rank");
    const Count H = size(config.numberOfAttentionHeads, "attention head count");
    const Count d = size(config.attentionHeadDimension, "attention head dimension");
    const Count N = H * d;
    const Count G = size(config.outputGroups, "output group count") * size(config.outputLowRank, "output rank");
    const Count Hi = size(config.indexHeadCount, "index head count");
    const Count di = size(config.indexHeadDimension, "index head dimension");
    const Count W = size(config.slidingWindow, "sliding window");
    const Count kTop = size(config.indexTopK, "index top-k");
    const Count I = size(config.expertIntermediateSize, "expert intermediate size");
    const bool blocks = config.numberOfLayers > 0;
    // Without layers both counts are 1 and the configured expert values are not looked at. With
    // layers, a value below 1 counts as 1.
    const Count E = blocks ? size(std::max<std::int64_t>(config.routedExpertCount, 1), "expert count") : Count{1};
    const Count k = blocks ? size(std::max<std::int64_t>(config.expertsPerToken, 1), "experts per token") : Count{1};
    const Count Eh = size(config.engramHeadCount, "Engram head count");
    const Count Ed = size(config.engramHeadDimension, "Engram head dimension");
    // One less than the configured maximum, never below 0: a maximum of 3 gives 2, and 1 or 0
    // gives 0.
    const Count Ng = size(std::max<std::int64_t>(config.engramMaximumNGramSize - 1, 0), "Engram n-gram size");
    const Count B{static_cast<std::uint64_t>(config.engramLayerIDs.size())};
    // The byte formulas see a negative token count as 0, while the tokens field keeps the number
    // that was passed in.
    const Count T = size(std::max<std::int64_t>(tokens, 0), "token count");

    DeepSeekV41PassTransient e;
    e.tokens = tokens;
    // The context covers at least the pass's own ids: 8 tokens with a context of 0 give 8.
    e.context = std::max(tokens, context);
    (void)size(e.context, "context");
    // The smallest compression ratio of at least 1 among the backbone blocks.
    std::int64_t smallestRatio = 0;
    // Bounded by the layer count and by the list's length, so a shorter list is not read past its
    // end. Ratios below 1 are skipped, and 0 means none was found yet: ratios 0, 4, 2 give 2.
    for (std::int64_t b = 0;
         b < config.numberOfLayers && b < static_cast<std::int64_t>(config.compressionRatios.size()); ++b) {
        const std::int64_t r = config.compressionRatios[static_cast<std::size_t>(b)];
        if (r >= 1 && (smallestRatio == 0 || r < smallestRatio)) smallestRatio = r;
    }
    // The smallest ratio yields the most key rows, so it gives the largest count for any block.
    // The division rounds down (a context of 1001 at ratio 4 gives 250 keys), and the test for 0
    // keeps it from dividing by zero.
    e.keys = smallestRatio == 0 ? 0 : e.context / smallestRatio;
    const Count K{static_cast<std::uint64_t>(e.keys)};

    e.streamBytes = (T * (2 * h * m + 4 * m)).value;
    // The stream's own per-token count plus 2 * h.
    e.embeddingBytes = (T * (2 * h * m + 4 * m + 2 * h)).value;
    const Count mixWidth = m * (m + Count{2});
    e.mixBytes = (T * (16 * h * m + 20 * h + 8 * mixWidth + 4 * (2 * s + Count{4}) * mixWidth)).value;
    e.expandBytes = (T * (4 * h + 18 * h * m + 4 * h * m * m)).value;
    e.attentionProjectionBytes = (T * (36 * h + 48 * q + 18 * N + 52 * d + 26 * Hi * di + 12 * Hi)).value;
    e.indexScoreBytes = (T * K * (20 * Hi + Count{6}) + 4 * di * K).value;
    // A continuing pass adds its own tokens and the window to the keys: with K = 250, T = 4 and W
    // = 128 it is 382, against 254 for a pass that starts afresh.
    const Count L = continues ? K + T + W : K + T;
    // Window and top-k together, rounded up to whole units of 64: 100 + 32 = 132 gives 195 / 64 =
    // 3 units.
    const Count windowUnits{((W + kTop).value + 63) / 64};
    e.sparseAttentionBytes =
        (2 * d * L + T * (38 * N + 20 * G + 6 * h) + windowUnits * (64 * (4 * d + 8 * N + 16 * H) + 16 * H * d)).value;
    // The first term does not depend on the token count, so it stays in full however short the
    // pass is.
    e.feedForwardBytes = (256 * (10 * h + 46 * I) + T * (48 * h + 16 * E + 16 * k + 12 * k * h + 38 * I)).value;
    // Nothing is counted without Engram layers. With them this term does not grow with their
    // number, unlike the host term below, which multiplies by B.
    e.engramBytes = B.value > 0 ? (T * (21 * Eh * Ed * Ng + 10 * h + 32 * h * m + 16 * m)).value : 0;
    e.headBytes = (8 * h * m + 20 * h).value;
    Count host = 17 * T * K + 192 * T + 16 * T * kTop + 12 * K + 36 * T * k;
    if (B.value > 0) host = host + T * (8 * B * Eh * Ng + 2 * Eh * Ng * Ed);
    e.hostBytes = host.value;
    return e;
}

std::uint64_t DeepSeekV41PassTransient::attentionBytes() const {
    // Index scoring and sparse attention are counted as alternatives: only the larger is added to
    // the projections, not both.
    return (Count{attentionProjectionBytes} + Count{std::max(indexScoreBytes, sparseAttentionBytes)}).value;
}

std::uint64_t DeepSeekV41PassTransient::peakBytes() const {
    std::array<std::uint64_t, 7> phases{embeddingBytes,   mixBytes,    expandBytes, attentionBytes(),
                                        feedForwardBytes, engramBytes, headBytes};
    // Only the two largest need to be in order, at the front. The array is a copy, so the fields
    // stay as they were; attention enters as one combined phase.
    std::partial_sort(phases.begin(), phases.begin() + 2, phases.end(), std::greater<>());
    // The sum is checked again because the fields are public and can be filled from JSON, so they
    // need not come from estimate. With a stream of 10 and phases topped by 9 and 7, the peak is
    // 26.
    return (Count{streamBytes} + Count{phases[0]} + Count{phases[1]}).value;
}

std::uint64_t DeepSeekV41PassTransient::totalBytes() const { return (Count{peakBytes()} + Count{hostBytes}).value; }

}  // namespace corvane
