/*
 * Prices a run by working out each memory term on its own and adding them through one ordered
 * list. `price` fills a plan from the caller's holdings, the transient and slack estimates here,
 * the session's arena bound and the generation memory budget, then totals the list that
 * `statedPriceOf` builds from it. `refusal` and `line` build that list again from the stored
 * fields, so the figures in the text are the ones that were summed.
 */
#include "deepseek-v4/runner/DeepSeekV4StatedMemoryPlan.hpp"

#include <algorithm>
#include <vector>

#include "deepseek-v4/runner/DeepSeekV4LengthTransient.hpp"
#include "deepseek-v4/session/DeepSeekV4GenerationSession.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-config/deepseek/DeepSeekV4GenerationMemoryBudget.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runners/admission/StatedMemoryPrice.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t bookkeepingBytesPerNewToken = 2048;

// Handed to the price's `total` as its way to fail, so a sum that overflows surfaces as a V4
// configuration error like the other refusals here.
[[noreturn]] void refuseStatedMemoryPlanV4(const std::string& text) { throw DeepSeekV4Error::configuration(text); }

// The plan's terms in the order they are added and shown.
StatedMemoryPrice statedPriceOf(const DeepSeekV4StatedMemoryPlan& plan) {
    const auto& h = plan.holdings;
    // `requiredBytes` is the total of this list, so a new plan field counts against the budget
    // only once it has an entry here.
    return {"V4",
            plan.promptTokens,
            plan.newTokens,
            "",
            {{"resident memory", "resident at admission", h.residentBytes, true},
             {"generation state", "generation state", plan.generationStateBytes},
             {"one-layer state replacement", "one-layer replacement", plan.replacementLayerStateBytes},
             {"pass transient", "pass transient", plan.passTransientBytes},
             {"allocator slack", "allocator slack", plan.allocatorSlackBytes},
             {"read arena", "read arena", h.readArenaBytes},
             {"read-ahead", "read-ahead", h.readAheadBytes},
             {"MLX cache", "cache", h.cacheBytes},
             {"pinned deterministic weights", "pinned", h.pinnedBytes},
             {"output head window", "output head window", h.outputHeadWindowBytes},
             {"one-token step arena", "one-token step arena", plan.stepArenaBytes},
             {"runtime allowance", "runtime", DeepSeekV4StatedMemoryPlan::runtimeAllowanceBytes}}};
}

// The prefill over the whole prompt: every per-token activation and the widest ratio's index arrays.
std::uint64_t prefillTransient(const DeepSeekV4Config& config, std::int64_t promptTokens) {
    namespace L = DeepSeekV4LengthTransient;
    // The ratios compete for one maximum instead of adding up. With no ratios this stays 0 and
    // only the per-token activations count.
    std::uint64_t widest = 0;
    for (const std::int64_t ratio : L::compressionRatioSet(config)) {
        widest = std::max(widest, L::prefillIndexBytes(config, ratio, promptTokens));
    }
    return L::sum({L::product({L::perTokenPrefillBytes(config), promptTokens}), widest});
}

// One decode step at the longest context the request reaches.
std::uint64_t decodeTransient(const DeepSeekV4Config& config, std::int64_t positions) {
    namespace L = DeepSeekV4LengthTransient;
    std::uint64_t widest = 0;
    for (const std::int64_t ratio : L::compressionRatioSet(config)) {
        widest = std::max(widest, L::decodeStepBytes(config, ratio, positions));
    }
    return widest;
}

}  // namespace

std::uint64_t DeepSeekV4StatedMemoryPlan::passTransient(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                                        std::int64_t newTokens) {
    // Checked before the subtraction below, which relies on `newTokens` being at least 1 to keep
    // the position count no shorter than the prompt.
    if (promptTokens < 1 || newTokens < 1) {
        throw DeepSeekV4Error::configuration(
            "the V4 stated memory plan needs a prompt and a reply of at least one token");
    }
    // The prefill already yields the first reply token and the last one is never fed back, so a
    // prompt of 11 with a reply of 5 reaches 15 positions, not 16.
    const auto positions = checkedAdd(promptTokens, newTokens - 1);
    if (!positions) throw DeepSeekV4Error::configuration("the request's positions overflow Int");
    const std::uint64_t bookkeeping =
        DeepSeekV4LengthTransient::product({static_cast<std::int64_t>(bookkeepingBytesPerNewToken), newTokens});
    // Prefill and decode take turns, so only the larger transient counts, while the bookkeeping is
    // added to either: 5 new tokens add 10,240 bytes.
    return DeepSeekV4LengthTransient::sum(
        {std::max(prefillTransient(config, promptTokens), decodeTransient(config, *positions)), bookkeeping});
}

std::uint64_t DeepSeekV4StatedMemoryPlan::outputHeadWindow(const DeepSeekV4Config& config, std::int64_t chunkRows) {
    namespace L = DeepSeekV4LengthTransient;
    // A window never holds more rows than the vocabulary has, but the logits span the whole
    // vocabulary whatever the window. With 1,000 tokens, a hidden size of 64 and 256 rows, that is
    // 81,920 bytes of rows plus 4,000 of logits.
    const std::int64_t rows = std::min(chunkRows, config.vocabularySize);
    return L::sum({L::product({rows, config.hiddenSize, 5}), L::product({config.vocabularySize, 4})});
}

std::uint64_t DeepSeekV4StatedMemoryPlan::allocatorSlack(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                                         std::int64_t workerThreads) {
    namespace L = DeepSeekV4LengthTransient;
    const std::int64_t width = config.expertIntermediateSize;
    // A configuration that lists no shared expert is still charged for one.
    const std::int64_t shared = std::max<std::int64_t>(1, config.sharedExpertCount);
    // Half of 4·K·I and 3·S·I float32 values per token.
    const std::uint64_t perToken =
        L::sum({L::product({config.expertsPerToken, width, 8}), L::product({shared, width, 6})});
    // The per-thread figure takes over above 8 workers: 4 workers are charged the 8 MiB floor, 15
    // are charged 15 MiB. A count of zero or less is treated as one worker.
    const std::uint64_t scratch = std::max(
        smallestWorkerScratchBytes,
        L::product({std::max<std::int64_t>(1, workerThreads), static_cast<std::int64_t>(workerScratchBytesPerThread)}));
    // The per-token figure is clamped before the cast, since a value above INT64_MAX would turn
    // negative. With 2 routed experts, 1 shared and a width of 1,024, a prompt token costs 16,384
    // + 6,144 = 22,528 bytes.
    return L::sum(
        {L::product({static_cast<std::int64_t>(std::min<std::uint64_t>(perToken, INT64_MAX)), promptTokens}), scratch});
}

DeepSeekV4StatedMemoryPlan DeepSeekV4StatedMemoryPlan::price(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                                             std::int64_t newTokens, const Holdings& holdings) {
    DeepSeekV4StatedMemoryPlan plan;
    plan.promptTokens = promptTokens;
    plan.newTokens = newTokens;
    plan.holdings = holdings;
    // Runs before the other estimates, so a prompt or reply of less than one token is refused here
    // first.
    plan.passTransientBytes = passTransient(config, promptTokens, newTokens);
    plan.allocatorSlackBytes = allocatorSlack(config, promptTokens, holdings.workerThreads);
    plan.stepArenaBytes = DeepSeekV4GenerationSession::stepArenaBound(config);
    plan.generationStateBytes = DeepSeekV4GenerationMemoryBudget::totalBytes(config, promptTokens, newTokens);
    plan.replacementLayerStateBytes =
        DeepSeekV4GenerationMemoryBudget::largestLayerBytes(config, promptTokens, newTokens);
    // Has to stay last: the total reads the plan's fields, and one filled in afterwards would have
    // been summed as 0.
    plan.requiredBytes = statedPriceOf(plan).total(refuseStatedMemoryPlanV4);
    return plan;
}

std::uint64_t DeepSeekV4StatedMemoryPlan::passRoomBytes() const {
    // An overflow saturates instead of throwing, which asks for more room than any budget can
    // leave.
    return checkedAdd(passTransientBytes, allocatorSlackBytes).value_or(UINT64_MAX);
}

// Only words the refusal; whether the budget is really too small is for the caller to compare.
std::string DeepSeekV4StatedMemoryPlan::refusal(std::uint64_t budgetBytes) const {
    return statedPriceOf(*this).refusal(requiredBytes, budgetBytes);
}

std::string DeepSeekV4StatedMemoryPlan::line() const { return statedPriceOf(*this).line(requiredBytes); }

}  // namespace corvane
