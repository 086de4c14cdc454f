/*
 * Prices the memory a V4.1 request needs before it runs and picks a prefill pass size for a byte
 * budget. A turn is first reduced to a request shape of prompt, reply, first block and widest
 * later block. price adds the caller's holdings to the state, transient and arena terms computed
 * for one pass size, and choose calls it repeatedly to find the largest pass that fits. The total,
 * the refusal and the one-line form all come from one list of terms, so a new term belongs in that
 * list to be counted and shown.
 */
#include "deepseek-v41/runner/DeepSeekV41StatedMemoryPlan.hpp"

#include <algorithm>
#include <limits>

#include "deepseek-v41/model/DeepSeekV41StepArena.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "runners/admission/StatedMemoryPrice.hpp"
#include "runs/memory/LargestFittingCount.hpp"

namespace corvane {

namespace {

// Besides the direct calls, this is handed to the price's total as its way to fail, so errors in
// the sum also surface as configuration errors.
[[noreturn, gnu::noinline]] void refuseStatedMemoryPlan(const std::string& text) {
    throw DeepSeekV41Error::configuration(text);
}

// The first block never exceeds the prompt, and a count below 1 means the whole prompt: for a
// prompt of 100, both 0 and 150 give 100, while 40 stays 40. The result is at least 1 even for an
// empty prompt.
std::int64_t firstBlockOf(const DeepSeekV41StatedMemoryPlan::Request& r) {
    const std::int64_t first = r.firstBlockTokens >= 1 ? std::min(r.firstBlockTokens, r.promptTokens) : r.promptTokens;
    return std::max<std::int64_t>(first, 1);
}

// The later block is capped at the prompt too, so this is the most ids a single pass could be
// asked to take.
std::int64_t widestBlockOf(const DeepSeekV41StatedMemoryPlan::Request& r) {
    return std::max(firstBlockOf(r), std::min(r.promptTokens, r.laterBlockTokens));
}

// The plan's terms in the order they are added and shown.
StatedMemoryPrice statedPriceOf(const DeepSeekV41StatedMemoryPlan& plan) {
    const auto& h = plan.holdings;
    // The processBytes and other plan fields must be filled before this is called, since the
    // amounts are copied into the list here.
    return {"V4.1",
            plan.request.promptTokens,
            plan.request.newTokens,
            " in prefill passes of " + std::to_string(plan.prefillPassTokens) + " ids",
            {{"resident memory", "resident at admission", h.residentBytes, true},
             {"generation state", "generation state", plan.generationStateBytes},
             {"one-block state replacement", "one-block replacement", plan.replacementBlockStateBytes},
             {"context transient", "context transient", plan.contextTransientBytes},
             {"pass transient", "pass transient", plan.passTransientBytes},
             {"one-token step arena", "step arena", plan.stepArenaBytes},
             {"widest dense block", "widest dense block", h.widestBlockBytes},
             {"dense read-ahead", "read-ahead", h.readAheadBytes},
             {"routed-expert pool", "expert pool", h.expertPoolBytes},
             {"live routed-gather operands", "live gather", h.liveGatherBytes},
             {"MLX cache", "cache", h.cacheBytes},
             {"retained host buffers", "retained host", h.retainedHostBytes},
             {"pinned tier", "pinned", h.pinnedBytes},
             {"read arena", "read arena", h.readArenaBytes},
             {"runtime allowance", "runtime", DeepSeekV41StatedMemoryPlan::runtimeAllowanceBytes},
             {"process allowance", "process", plan.processBytes}}};
}

}  // namespace

DeepSeekV41StatedMemoryPlan::Request DeepSeekV41StatedMemoryPlan::Request::ofTurn(
    std::int64_t promptTokens, std::int64_t newTokens, const DeepSeekV41SessionOptions& session) {
    // Starts as a turn with the whole prompt in one first block and no later block; the session
    // options then narrow it.
    Request shape{promptTokens, newTokens, promptTokens, 0};
    if (session.firstTurnTokenCount) shape.firstBlockTokens = std::min(*session.firstTurnTokenCount, promptTokens);
    // Depends on the first block set just above, so the order of the two matters.
    shape.laterBlockTokens = DeepSeekV41PromptSchedule::largestPlannedLaterBlock(
        promptTokens, shape.firstBlockTokens, session.laterTurns, session.laterTurnBlocks);
    return shape;
}

// Requires a prompt, a reply and passes of at least one id, and throws a configuration error
// otherwise. It does not compare the result with a budget; that is left to fits on the returned
// plan.
DeepSeekV41StatedMemoryPlan DeepSeekV41StatedMemoryPlan::price(
    const DeepSeekV41Config& config, const Request& request, std::int64_t passTokens, const Holdings& holdings,
    const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient) {
    if (request.promptTokens < 1 || request.newTokens < 1) {
        refuseStatedMemoryPlan("the V4.1 stated memory plan needs a prompt and a reply of at least one token");
    }
    if (passTokens < 1) refuseStatedMemoryPlan("the V4.1 stated memory plan needs prefill passes of at least one id");
    DeepSeekV41StatedMemoryPlan plan;
    plan.request = request;
    plan.holdings = holdings;
    // A pass wider than the widest block would never be filled: 512 asked for a 100-id prompt is
    // priced as 100. The plan records this capped size, not the one asked for.
    plan.prefillPassTokens = std::min(passTokens, widestBlockOf(request));
    // Checks that the positions are representable and within the configuration's limit.
    const DeepSeekV41ProductMemoryBudget::GenerationStateBytes state =
        DeepSeekV41ProductMemoryBudget::generationState(config, request.promptTokens, request.newTokens);
    plan.generationStateBytes = state.retainedStateBytes;
    plan.replacementBlockStateBytes = state.replacementBlockStateBytes;
    const std::int64_t P = request.promptTokens;
    // The last new token is never fed back, so it takes no position: a prompt of 10 and a reply of
    // 5 reach 14.
    const std::int64_t positions = P + request.newTokens - 1;
    // The indexer's rows over the longest compressed context; the state itself is priced above.
    plan.contextTransientBytes = DeepSeekV41ProductMemoryBudget::contextTransientBytes(
        config, positions, std::numeric_limits<std::uint64_t>::max());

    const std::int64_t x = plan.prefillPassTokens;
    // The flag passed with the first block is true when the block is split or does not cover the
    // prompt. For a 1000-id prompt with a 600-id first block and passes of 256, both hold; a
    // 200-id prompt fed in one pass gives false.
    const std::int64_t first = firstBlockOf(request);
    // Every pass is priced against the whole prompt's context: a first block after restored
    // positions, and a block split in passes, attend to what came before them.
    std::uint64_t pass = passTransient(config, std::min(first, x), P, first > x || first < P);
    const std::int64_t later = std::min(P, request.laterBlockTokens);
    // A later block of one id needs no case of its own, as the one-id pass below is priced over at
    // least as many positions.
    if (later >= 2) pass = std::max(pass, passTransient(config, std::min(later, x), P, true));
    // The decode pass sees the longest context of the run, so it can outweigh a wide prefill pass
    // when the reply is long. Passes run one after another, hence the maximum and not a sum.
    pass = std::max(pass, passTransient(config, 1, positions, true));
    plan.passTransientBytes = pass;
    plan.stepArenaBytes = deepSeekV41StepArenaBytes(config);

    // Charged only when the holdings state resident memory; with 0 there the term is 0.
    plan.processBytes = holdings.residentBytes != 0 ? processAllowanceBytes : 0;
    // Stays last, because it sums the terms stored in the plan above.
    plan.requiredBytes = statedPriceOf(plan).total(refuseStatedMemoryPlan);
    return plan;
}

// The returned plan is not guaranteed to fit: a fixed pass size is priced as given without looking
// at the budget, and when not even one id fits the plan for one id comes back. The caller has to
// test it against the budget, and can use refusal for the message.
DeepSeekV41StatedMemoryPlan DeepSeekV41StatedMemoryPlan::choose(
    const DeepSeekV41Config& config, const Request& request, std::optional<std::int64_t> fixedPassTokens,
    std::uint64_t budgetBytes, const Holdings& holdings,
    const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient) {
    const auto at = [&](std::int64_t tokens) { return price(config, request, tokens, holdings, passTransient); };
    if (fixedPassTokens) return at(*fixedPassTokens);
    const std::int64_t widest = std::max<std::int64_t>(widestBlockOf(request), 1);
    // Each probe prices the whole plan again, so an invalid request throws from inside the search
    // instead of counting as "does not fit".
    const auto fits = [&](std::int64_t tokens) { return at(tokens).fits(budgetBytes); };
    // The price grows with the pass: the largest pass that fits lies between one id and the block.
    return at(largestFittingCount(1, widest, fits).value_or(1));
}

// Lists the plan's own terms against the budget given here; it does not check that the plan really
// exceeds it.
std::string DeepSeekV41StatedMemoryPlan::refusal(std::uint64_t budgetBytes) const {
    return statedPriceOf(*this).refusal(requiredBytes, budgetBytes);
}

std::string DeepSeekV41StatedMemoryPlan::line() const { return statedPriceOf(*this).line(requiredBytes); }

}  // namespace corvane
