/*
 * Estimates what a run needs from its model configuration and compares it with a stated budget.
 * The working reserve is the generation state plus the larger of two peaks, the prompt's prefill
 * and a single step's arena. affordableNewTokens searches for the longest reply by evaluating that
 * same reserve, so the two cannot drift apart, and refusal puts the resulting figures into a
 * sentence. Partial sums mostly saturate, while the final totals are checked and refused on
 * overflow.
 */
#include "kimi-k3/admission/K3StatedRunBudget.hpp"

#include <algorithm>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/LargestFittingCount.hpp"
#include "storage/core/ByteSize.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane::K3StatedRunBudget {

namespace {

using bytes::maxU64;
using bytes::nonNegative;
using bytes::saturatingAdd;
using bytes::saturatingMul;

// Sticks at the largest value instead of wrapping, so an enormous requirement cannot turn into a
// small one.
std::uint64_t saturatingSum(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t sum = 0;
    for (const std::uint64_t term : terms) sum = saturatingAdd(sum, term);
    return sum;
}

// The sum of signed widths, negative as 0, saturating: a width past 64 bits is as wide as can be.
std::uint64_t widthSum(std::initializer_list<std::int64_t> widths) {
    // The total is clamped, not each width: {10, -4} gives 6 and {-8, 3} gives 0.
    std::int64_t sum = 0;
    for (const std::int64_t width : widths) {
        const auto next = checkedAdd(sum, width);
        // The sign of the width that overflowed tells the direction: upward is as wide as can be,
        // downward counts as 0. Later widths are then ignored.
        if (!next) return width > 0 ? maxU64 : 0;
        sum = *next;
    }
    return nonNegative(sum);
}

// At least one head, so a zero or negative count cannot erase the products built on it.
std::uint64_t mlaHeads(const TinyK3Config& config) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(config.numAttentionHeads, 1));
}

}  // namespace

std::uint64_t Floor::totalBytes() const {
    // The widest layer is counted twice, so one of 3 GB adds 6 GB to the floor.
    return saturatingSum({residentBytes, widestLayerBytes, widestLayerBytes, expertPoolBytes, cacheAndLogitBytes,
                          codingStagingBytes, runtimeAllowanceBytes});
}

std::uint64_t cacheAndLogitBytes(const TinyK3Config& config, std::int64_t cacheLimitBytes,
                                 std::int64_t logitChunkRows) {
    // A chunk never has more rows than the vocabulary. With a chunk of 1,024, a vocabulary of 500
    // and a hidden size of 10, the logits take 500 * 10 * 4 = 20,000 bytes.
    const std::uint64_t rows = nonNegative(std::min(logitChunkRows, config.vocabSize));
    const std::uint64_t logits = saturatingMul(saturatingMul(rows, nonNegative(config.hiddenSize)), 4);
    return saturatingAdd(nonNegative(cacheLimitBytes), logits);
}

std::uint64_t prefillTaskBlockBytes(std::int64_t promptTokens, std::uint64_t threads) {
    if (promptTokens <= 1) return 0;
    // Each thread's share grows with the prompt until it reaches the per-thread limit; from there
    // on only the thread count matters.
    const std::uint64_t perThread = std::min(
        saturatingMul(nonNegative(promptTokens), prefillTaskBlockBytesPerPromptToken), prefillTaskBlockBytesPerThread);
    return saturatingMul(perThread, std::max<std::uint64_t>(threads, 1));
}

std::uint64_t prefillTaskBlockBytes(std::int64_t promptTokens) {
    // Reads the pool's current thread count, so the same prompt can have a different estimate on
    // another machine.
    return prefillTaskBlockBytes(promptTokens, tensor::parallel_thread_count());
}

std::uint64_t prefillPreparedRowBytes(const TinyK3Config& config, std::int64_t promptTokens) {
    if (promptTokens <= 1) return 0;
    constexpr std::uint64_t lineFloats = 16;
    const auto rowFloats = [](std::uint64_t width) {
        // The width is rounded up to whole lines of 16 floats, then the spacing and one sum per
        // started group are added. A width of 100 becomes 112 before those two additions.
        return saturatingSum({(width + lineFloats - 1) / lineFloats * lineFloats, preparedRowSpacingFloats,
                              (width + preparedRowValuesPerGroupSum - 1) / preparedRowValuesPerGroupSum});
    };
    const std::uint64_t tokens = nonNegative(promptTokens);
    const std::uint64_t inputWidth =
        std::max(nonNegative(config.routedExpertHiddenSize), nonNegative(config.hiddenSize));
    const std::uint64_t places =
        saturatingMul(tokens, std::max<std::uint64_t>(nonNegative(config.numExpertsPerToken), 1));
    // The larger of the two sets is taken, not their sum. For 10 tokens with 8 experts each, 10
    // input rows are weighed against 80 rows of the intermediate width.
    const std::uint64_t floats = std::max(saturatingMul(tokens, rowFloats(inputWidth)),
                                          saturatingMul(places, rowFloats(nonNegative(config.moeIntermediateSize))));
    return saturatingMul(saturatingSum({floats, lineFloats}), sizeof(float));
}

std::uint64_t prefillBytes(const TinyK3Config& config, std::int64_t promptTokens) {
    if (promptTokens < 1) throw TinyK3Error::configuration("a prompt has no token ids");
    const auto tokens = static_cast<std::uint64_t>(promptTokens);
    const auto linear = checkedMultiply(tokens, prefillBytesPerPromptToken);
    // Grows with the square of the prompt: 100 tokens make 10,000 pairs per head, 200 tokens
    // 40,000.
    const auto pairs = checkedMultiply(tokens, tokens);
    const auto quadratic =
        pairs ? checkedMultiply(saturatingMul(*pairs, mlaHeads(config)), prefillBytesPerHeadPromptPositionPair)
              : std::nullopt;
    const auto measured = linear && quadratic ? checkedAdd(*linear, *quadratic) : std::nullopt;
    // Both terms are 0 for a one-token prompt, which leaves just the linear and quadratic parts.
    const auto kept = checkedAdd(prefillTaskBlockBytes(promptTokens), prefillPreparedRowBytes(config, promptTokens));
    const auto sum = measured && kept ? checkedAdd(*measured, *kept) : std::nullopt;
    if (!sum) throw TinyK3Error::configuration("the prefill's working bytes exceed UInt64.max");
    return *sum;
}

std::uint64_t stepArenaBytes(const TinyK3Config& config) {
    const std::uint64_t heads = nonNegative(config.kdaNumHeads);
    const std::uint64_t headDim = nonNegative(config.kdaHeadDim);
    const std::uint64_t kdaWidth = saturatingMul(heads, headDim);
    const std::uint64_t mlaWidth =
        saturatingMul(mlaHeads(config), widthSum({config.qkNopeHeadDim, config.qkRopeHeadDim, config.vHeadDim}));
    // Only the widest row counts, so a new kind of row that may be wider has to join this list or
    // the arena is underestimated.
    const std::uint64_t row = std::max(
        {nonNegative(config.hiddenSize), kdaWidth, nonNegative(config.routedExpertHiddenSize),
         nonNegative(config.moeIntermediateSize), nonNegative(config.intermediateSize), nonNegative(config.numExperts),
         mlaWidth, nonNegative(config.qLoraRank), widthSum({config.kvLoraRank, config.qkRopeHeadDim})});
    // With 2 KDA heads of dimension 4 and a widest row of 100, this is 8 * 4 * 32 + 100 * 128 =
    // 13,824 bytes.
    return saturatingAdd(saturatingMul(saturatingMul(kdaWidth, headDim), 8 * 4), saturatingMul(row, 32 * 4));
}

std::uint64_t workingReserve(const K3GenerationStateMemory& state, const TinyK3Config& config,
                             std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    if (promptTokens < 1) throw TinyK3Error::configuration("a prompt has no token ids");
    if (maximumNewTokens < 1) throw TinyK3Error::configuration("maximumNewTokens is not positive");
    const auto positions = checkedAdd(promptTokens, maximumNewTokens - 1);
    if (!positions) throw TinyK3Error::configuration("the projected cached position count overflows Int");
    // Taking the larger of prefill and step assumes that the two peaks do not coincide. The
    // position count goes in without being raised to 128 here.
    const auto total =
        checkedAdd(state.totalBytes(*positions), std::max(prefillBytes(config, promptTokens), stepArenaBytes(config)));
    if (!total) throw TinyK3Error::configuration("the working reserve exceeds UInt64.max");
    return *total;
}

std::int64_t affordableNewTokens(std::uint64_t budgetBytes, std::uint64_t floorBytes,
                                 const K3GenerationStateMemory& state, const TinyK3Config& config,
                                 std::int64_t promptTokens, std::int64_t cap) {
    // The reserve grows with the reply, so the replies that fit are those up to some length.
    const auto fits = [&](std::int64_t tokens) {
        // A floor and reserve that overflow together count as not fitting, but an error thrown by
        // workingReserve itself leaves the search, so the cap must keep the projected positions
        // within range.
        const auto needed = checkedAdd(floorBytes, workingReserve(state, config, promptTokens, tokens));
        return needed && *needed <= budgetBytes;
    };
    return largestFittingCount(1, cap, fits).value_or(0);
}

std::string refusal(std::int64_t promptTokens, std::int64_t requestedNewTokens, std::uint64_t floorBytes,
                    std::uint64_t reserveBytes, std::uint64_t budgetBytes, std::int64_t affordable,
                    bool floorIsPartial) {
    // On overflow the sentence shows the largest 64-bit figure, so a refusal can still be worded.
    const std::uint64_t needed = checkedAdd(floorBytes, reserveBytes).value_or(UINT64_MAX);
    const std::string atLeast = floorIsPartial ? "at least " : "";
    std::string text = "this prompt of " + std::to_string(promptTokens) + " tokens needs " + atLeast +
                       formatByteCount(needed) + " (" + std::to_string(needed) + " bytes) with a reply of " +
                       std::to_string(requestedNewTokens) + " tokens (floor " + (floorIsPartial ? "of at least " : "") +
                       formatByteCount(floorBytes) + " + working reserve " + formatByteCount(reserveBytes) +
                       ") against the budget of " + formatByteCount(budgetBytes) + " (" + std::to_string(budgetBytes) +
                       " bytes); ";
    // An affordable count of 0 gets advice about the conversation, since asking for a shorter
    // reply would not help.
    if (affordable < 1) return text + "no reply fits: shorten the conversation";
    return text + "the budget allows at most " + std::to_string(affordable) + " new token" +
           (affordable == 1 ? "" : "s");
}

}  // namespace corvane::K3StatedRunBudget
