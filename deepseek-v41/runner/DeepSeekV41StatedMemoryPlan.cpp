#include "deepseek-v41/runner/DeepSeekV41StatedMemoryPlan.hpp"

#include <algorithm>
#include <limits>

#include "deepseek-v41/model/DeepSeekV41StepArena.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

[[noreturn, gnu::noinline]] void refuseStatedMemoryPlan(const std::string& text) {
    throw DeepSeekV41Error::configuration(text);
}

// The running sum of the plan's terms, refusing the term that makes it overflow.
auto planTotal() {
    return CheckedNamedSum{std::uint64_t{0}, [](const char* name) {
                               refuseStatedMemoryPlan(std::string("V4.1 ") + name +
                                                      " makes the stated memory requirement exceed UInt64.max");
                           }};
}

std::int64_t firstBlockOf(const DeepSeekV41StatedMemoryPlan::Request& r) {
    const std::int64_t first = r.firstBlockTokens >= 1 ? std::min(r.firstBlockTokens, r.promptTokens) : r.promptTokens;
    return std::max<std::int64_t>(first, 1);
}

std::int64_t widestBlockOf(const DeepSeekV41StatedMemoryPlan::Request& r) {
    return std::max(firstBlockOf(r), std::min(r.promptTokens, r.laterBlockTokens));
}

}  // namespace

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
    plan.prefillPassTokens = std::min(passTokens, widestBlockOf(request));
    // Checks that the positions are representable and within the configuration's limit.
    const DeepSeekV41ProductMemoryBudget::GenerationStateBytes state =
        DeepSeekV41ProductMemoryBudget::generationState(config, request.promptTokens, request.newTokens);
    plan.generationStateBytes = state.retainedStateBytes;
    plan.replacementBlockStateBytes = state.replacementBlockStateBytes;
    const std::int64_t P = request.promptTokens;
    const std::int64_t positions = P + request.newTokens - 1;
    // The indexer's rows over the longest compressed context; the state itself is priced above.
    plan.contextTransientBytes = DeepSeekV41ProductMemoryBudget::contextTransientBytes(
        config, positions, std::numeric_limits<std::uint64_t>::max());

    const std::int64_t x = plan.prefillPassTokens;
    const std::int64_t first = firstBlockOf(request);
    // Every pass is priced against the whole prompt's context: a first block after restored
    // positions, and a block split in passes, attend to what came before them.
    std::uint64_t pass = passTransient(config, std::min(first, x), P, first > x || first < P);
    const std::int64_t later = std::min(P, request.laterBlockTokens);
    if (later >= 2) pass = std::max(pass, passTransient(config, std::min(later, x), P, true));
    pass = std::max(pass, passTransient(config, 1, positions, true));
    plan.passTransientBytes = pass;
    plan.stepArenaBytes = deepSeekV41StepArenaBytes(config);

    auto total = planTotal();
    total.add(holdings.residentBytes, "resident memory");
    total.add(plan.generationStateBytes, "generation state");
    total.add(plan.replacementBlockStateBytes, "one-block state replacement");
    total.add(plan.contextTransientBytes, "context transient");
    total.add(plan.passTransientBytes, "pass transient");
    total.add(plan.stepArenaBytes, "one-token step arena");
    total.add(holdings.widestBlockBytes, "widest dense block");
    total.add(holdings.readAheadBytes, "dense read-ahead");
    total.add(holdings.expertPoolBytes, "routed-expert pool");
    total.add(holdings.liveGatherBytes, "live routed-gather operands");
    total.add(holdings.cacheBytes, "MLX cache");
    total.add(holdings.retainedHostBytes, "retained host buffers");
    total.add(holdings.pinnedBytes, "pinned tier");
    total.add(holdings.readArenaBytes, "read arena");
    total.add(runtimeAllowanceBytes, "runtime allowance");
    plan.processBytes = holdings.residentBytes != 0 ? processAllowanceBytes : 0;
    total.add(plan.processBytes, "process allowance");
    plan.requiredBytes = total.sum;
    return plan;
}

DeepSeekV41StatedMemoryPlan DeepSeekV41StatedMemoryPlan::choose(
    const DeepSeekV41Config& config, const Request& request, std::optional<std::int64_t> fixedPassTokens,
    std::uint64_t budgetBytes, const Holdings& holdings,
    const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient) {
    const auto at = [&](std::int64_t tokens) { return price(config, request, tokens, holdings, passTransient); };
    if (fixedPassTokens) return at(*fixedPassTokens);
    const std::int64_t widest = std::max<std::int64_t>(widestBlockOf(request), 1);
    DeepSeekV41StatedMemoryPlan whole = at(widest);
    if (whole.fits(budgetBytes)) return whole;
    DeepSeekV41StatedMemoryPlan smallest = at(1);
    if (!smallest.fits(budgetBytes) || widest < 3) return smallest;
    // The price grows with the pass: the largest pass that fits lies between one id and the block.
    std::int64_t lo = 1;
    std::int64_t hi = widest;
    DeepSeekV41StatedMemoryPlan best = smallest;
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        DeepSeekV41StatedMemoryPlan trial = at(mid);
        if (trial.fits(budgetBytes)) {
            lo = mid;
            best = std::move(trial);
        } else {
            hi = mid;
        }
    }
    return best;
}

namespace {

std::string parts(const DeepSeekV41StatedMemoryPlan& plan) {
    const auto& h = plan.holdings;
    return "resident at admission " + formatByteCount(h.residentBytes) + " (" + std::to_string(h.residentBytes) +
           " bytes), generation state " + formatByteCount(plan.generationStateBytes) + ", one-block replacement " +
           formatByteCount(plan.replacementBlockStateBytes) + ", context transient " +
           formatByteCount(plan.contextTransientBytes) + ", pass transient " +
           formatByteCount(plan.passTransientBytes) + ", step arena " + formatByteCount(plan.stepArenaBytes) +
           ", widest dense block " + formatByteCount(h.widestBlockBytes) + ", read-ahead " +
           formatByteCount(h.readAheadBytes) + ", expert pool " + formatByteCount(h.expertPoolBytes) +
           ", live gather " + formatByteCount(h.liveGatherBytes) + ", cache " + formatByteCount(h.cacheBytes) +
           ", retained host " + formatByteCount(h.retainedHostBytes) + ", pinned " + formatByteCount(h.pinnedBytes) +
           ", read arena " + formatByteCount(h.readArenaBytes) + ", runtime " +
           formatByteCount(DeepSeekV41StatedMemoryPlan::runtimeAllowanceBytes) + ", process " +
           formatByteCount(plan.processBytes);
}

}  // namespace

std::string DeepSeekV41StatedMemoryPlan::refusal(std::uint64_t budgetBytes) const {
    return "the prompt of " + std::to_string(request.promptTokens) + " tokens with a reply of " +
           std::to_string(request.newTokens) + " tokens needs " + formatByteCount(requiredBytes) + " (" +
           std::to_string(requiredBytes) + " bytes) at this scale in prefill passes of " +
           std::to_string(prefillPassTokens) + " ids (" + parts(*this) + ") against the budget of " +
           formatByteCount(budgetBytes) + " (" + std::to_string(budgetBytes) + " bytes)";
}

std::string DeepSeekV41StatedMemoryPlan::line() const {
    return "V4.1 stated memory plan: " + parts(*this) + "; required " + formatByteCount(requiredBytes) + " (" +
           std::to_string(requiredBytes) + " bytes) for " + std::to_string(request.promptTokens) +
           " prompt tokens and " + std::to_string(request.newTokens) + " new tokens in prefill passes of " +
           std::to_string(prefillPassTokens) + " ids";
}

}  // namespace corvane
