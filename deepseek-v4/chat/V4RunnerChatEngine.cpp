/*
 * Sets up the V4 decode runner for the chat and prices a turn from the artifact's documents before
 * the run. The scale is derived from the options by scaleOf, and the runner, the label and both
 * pricing methods take it from there, so they agree. Both pricing methods gather their inputs
 * through documentRunInputs; refuseByPrice prices at the options' budget, while
 * leastAdmittedBudget prices at one candidate budget after another.
 */
#include "deepseek-v4/chat/V4RunnerChatEngine.hpp"

#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4StatedRunPrice.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "runs/contract/RunError.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {

V4RunnerChatEngine::V4RunnerChatEngine(V4RunnerChatEngineOptions options, DeepSeekV4DecodeRunnerOptions runnerOptions)
    : DeepSeekRunnerChatEngine(TurnRunner::kept, ModelID::deepseekV4Flash, std::move(options),
                               std::move(runnerOptions)) {
    // Called from this body because a virtual call reaches this class's makeRunner only once the
    // base is constructed.
    checkOnRunner();
}

std::unique_ptr<DeepSeekV4DecodeRunner> V4RunnerChatEngine::makeRunner(const V4RunnerChatEngineOptions& options,
                                                                       DeepSeekV4DecodeRunnerOptions runnerOptions) {
    // Has to run before the move below. It changes the by-value copy, so an lvalue passed by the
    // caller keeps its own settings.
    options.applyTo(runnerOptions);
    return std::make_unique<DeepSeekV4DecodeRunner>(scaleOf(options), nullptr, std::move(runnerOptions));
}

std::string V4RunnerChatEngine::label() const { return runnerLabel("V4", scaleText(options_)); }

DeepSeekV4RunnerScale V4RunnerChatEngine::scaleOf(const V4RunnerChatEngineOptions& options) {
    // The reply limit takes part through the stated scale. In the tests a 4 GiB budget over a 64
    // MiB minimum gives the dial scale, and a budget equal to that minimum gives the stated one.
    return DeepSeekV4RunnerScale::forBudget(
        options.budgetBytes, DeepSeekV4RunnerScale::stated(options.minimumBudgetBytes, options.maximumNewTokens));
}

std::string V4RunnerChatEngine::scaleText(const V4RunnerChatEngineOptions& options) {
    return std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scaleOf(options).value) ? "dial scale" : "stated scale";
}

namespace {

// The inputs of a turn's price at `budgetBytes` as the runner of `scale` prices it, from the
// artifact's documents; none when the documents give no read arena (the runner then refuses the
// artifact in its own words).
std::optional<DeepSeekV4StatedRunInputs> documentRunInputs(const V4RunnerChatEngineOptions& options,
                                                           const DeepSeekV4RunnerScale& scale,
                                                           const DeepSeekV4MemoryDialInputs::DocumentFigures& figures,
                                                           std::uint64_t budgetBytes, std::int64_t promptTokens,
                                                           std::int64_t maximumNewTokens, std::uint64_t residentBytes) {
    DeepSeekV4StatedRunInputs inputs;
    inputs.configuration = figures.configuration;
    inputs.census = figures.census;
    // Resolved at the budget passed in, which may differ from the options' own, and before the
    // read arena, which is computed from these knobs.
    inputs.knobs = DeepSeekV4EffectiveKnobs::resolve(options.knobs(), scale, budgetBytes);
    // Taken from the options' knobs and not from the resolved ones, so it stays the same whatever
    // budget is being priced.
    inputs.floorCacheBytes = DeepSeekV4EffectiveKnobs::floorCacheLimitBytes(options.knobs());
    // The read arena the workload will hold, from the manifests' sizes by the workload's own rule.
    try {
        inputs.readArena = figures.readArenaFor(inputs.knobs);
    } catch (const DeepSeekV4Error&) {
        // Only a V4 error from the arena rule becomes "no price"; other exceptions reach the
        // caller.
        return std::nullopt;
    }
    inputs.residentBytes = residentBytes;
    inputs.workerThreads = static_cast<std::int64_t>(tensor::parallel_thread_count());
    inputs.budgetBytes = budgetBytes;
    inputs.promptTokens = promptTokens;
    inputs.newTokens = maximumNewTokens;
    return inputs;
}

}  // namespace

std::optional<DocumentPrice> V4RunnerChatEngine::refuseByPrice(
    const V4RunnerChatEngineOptions& options, const DeepSeekV4MemoryDialInputs::DocumentFigures& figures,
    std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    const DeepSeekV4RunnerScale scale = scaleOf(options);
    const std::optional<DeepSeekV4StatedRunInputs> inputs =
        documentRunInputs(options, scale, figures, options.budgetBytes, promptTokens, maximumNewTokens,
                          options.pricedHoldingsNow(admissionGrowthBytes));
    if (!inputs) return std::nullopt;
    if (std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scale.value)) {
        // The dial scale prices the bounded product plan over the same pinned tier as the runner.
        const DeepSeekV4PinnedTier tier = DeepSeekV4StatedRunPrice::planPinnedTier(*inputs);
        // The cache limit is signed and is raised to 0 before the cast, since -1 would otherwise
        // become 2^64 - 1 bytes. Without a pinned plan the tier counts as 0 bytes.
        const DeepSeekV4ProductMemoryPlan plan = DeepSeekV4ProductMemoryPlan::price(
            options.budgetBytes, figures.configuration, promptTokens, maximumNewTokens, inputs->readArena.arenaBytes(),
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, inputs->knobs.mlxCacheLimitBytes)),
            tier.plan ? tier.plan->pinnedBytes : 0);
        if (!plan.fitsDeclaredBudget()) {
            throw RunError(
                RunError::BudgetBelowMinimum{options.budgetBytes, plan.requiredBudgetBytes, ModelID::deepseekV4Flash});
        }
        // The resident part is 0 because this plan was priced without the process's resident
        // bytes.
        return DocumentPrice{plan.requiredBudgetBytes, 0};
    }
    const DeepSeekV4StatedRunPrice price = DeepSeekV4StatedRunPrice::price(*inputs);
    price.refuseOver(options.budgetBytes, ModelID::deepseekV4Flash);
    // Reached only when refuseOver did not throw. Without a plan the reserved bytes are the price.
    return DocumentPrice{price.plan ? price.plan->requiredBytes : price.reservedBytes, inputs->residentBytes};
}

std::uint64_t V4RunnerChatEngine::leastAdmittedBudget(const V4RunnerChatEngineOptions& options,
                                                      const DeepSeekV4MemoryDialInputs::DocumentFigures& figures,
                                                      std::int64_t promptTokens, std::int64_t maximumNewTokens,
                                                      std::uint64_t residentBytes) {
    // Fixed once for the whole search, so a candidate budget across the dial threshold is still
    // priced at the options' scale.
    const DeepSeekV4RunnerScale scale = scaleOf(options);
    // A budget of 0 holds nothing.
    const std::uint64_t minimum =
        std::max<std::uint64_t>(1, DeepSeekV4DecodeRunner(scale).capabilities().minimumBudgetBytes);
    // What the run needs at a stated budget, as its admission prices it.
    const auto need = [&](std::uint64_t budget) {
        const std::optional<DeepSeekV4StatedRunInputs> inputs =
            documentRunInputs(options, scale, figures, budget, promptTokens, maximumNewTokens, residentBytes);
        // Without an arena no candidate can be priced, so the search ends with an error here,
        // where refuseByPrice returns no price.
        if (!inputs) throw RunError(RunError::ArtifactNotReady{"the V4 documents give no read arena"});
        const DeepSeekV4StatedRunPrice price = DeepSeekV4StatedRunPrice::price(*inputs);
        // The larger figure counts, so that a budget must cover both: 3 GiB reserved and 2 GiB
        // planned need 3 GiB.
        return price.plan ? std::max(price.reservedBytes, price.plan->requiredBytes) : price.reservedBytes;
    };
    // The need moves with the budget, so one priced need is not yet the answer: if 100 needs 104,
    // then 104 is admitted only when its own need is at most 104.
    return leastTurnBudget(minimum, "V4", [&](std::uint64_t budget) { return need(budget) <= budget; });
}

}  // namespace corvane
