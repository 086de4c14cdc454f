#include "deepseek-v4/chat/V4RunnerChatEngine.hpp"

#include <filesystem>

#include "chat/ExpertContainerProbe.hpp"
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4StatedRunPrice.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "runners/peak/RunPeak.hpp"
#include "runs/contract/RunError.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {

V4RunnerChatEngine::V4RunnerChatEngine(V4RunnerChatEngineOptions options, DeepSeekV4DecodeRunnerOptions runnerOptions)
    : options_(std::move(options)), probe_(options_.artifactRoot, options_.queueDepth) {
    runner_ = makeRunner(options_, std::move(runnerOptions));
    runner_->validate(request({0}, 1));
}

std::unique_ptr<DeepSeekV4DecodeRunner> V4RunnerChatEngine::makeRunner(const V4RunnerChatEngineOptions& options,
                                                                       DeepSeekV4DecodeRunnerOptions runnerOptions) {
    runnerOptions.uncachedReads = options.uncachedReads;
    if (options.logitsObserver) runnerOptions.engineSettings.logitsObserver = options.logitsObserver;
    runnerOptions.engineSettings.holdings = options.holdings;
    return std::make_unique<DeepSeekV4DecodeRunner>(scaleOf(options), nullptr, std::move(runnerOptions));
}

std::string V4RunnerChatEngine::label() const {
    return "DeepSeek V4 decode runner, " + scaleText(options_) + ", unit bundle at " + options_.artifactRoot +
           (options_.uncachedReads ? ", uncached reads" : ", page-cache reads") + ", queue depth " +
           std::to_string(options_.queueDepth);
}

DeepSeekV4RunnerScale V4RunnerChatEngine::scaleOf(const V4RunnerChatEngineOptions& options) {
    return DeepSeekV4RunnerScale::forBudget(
        options.budgetBytes, DeepSeekV4RunnerScale::stated(options.minimumBudgetBytes, options.maximumNewTokens));
}

std::string V4RunnerChatEngine::scaleText(const V4RunnerChatEngineOptions& options) {
    return std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scaleOf(options).value) ? "dial scale" : "stated scale";
}

RunRequest V4RunnerChatEngine::request(const std::vector<std::int64_t>& promptIDs,
                                       std::int64_t maximumNewTokens) const {
    return options_.request(ModelID::deepseekV4Flash, promptIDs, maximumNewTokens);
}

RunSession V4RunnerChatEngine::start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) {
    return runner_->start(request(promptIDs, maximumNewTokens));
}

std::optional<DocumentPrice> V4RunnerChatEngine::refuseByPrice(
    const V4RunnerChatEngineOptions& options, const DeepSeekV4MemoryDialInputs::DocumentFigures& figures,
    std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    RunKnobs knobs;
    knobs.queueDepth = options.queueDepth;
    const DeepSeekV4RunnerScale scale = scaleOf(options);
    DeepSeekV4StatedRunInputs inputs;
    inputs.configuration = figures.configuration;
    inputs.census = figures.census;
    inputs.knobs = DeepSeekV4EffectiveKnobs::resolve(knobs, scale, options.budgetBytes);
    inputs.floorCacheBytes = DeepSeekV4EffectiveKnobs::floorCacheLimitBytes(knobs);
    // The read arena the workload will hold, from the manifests' sizes by the workload's own rule.
    try {
        inputs.readArena = figures.readArenaFor(inputs.knobs);
    } catch (const DeepSeekV4Error&) {
        return std::nullopt;  // the runner refuses the artifact in its own words
    }
    if (const auto held = RunPeakMeter::pricedHoldingsNow(*options.holdings, {}, admissionGrowthBytes))
        inputs.residentBytes = *held;
    inputs.workerThreads = static_cast<std::int64_t>(tensor::parallel_thread_count());
    inputs.budgetBytes = options.budgetBytes;
    inputs.promptTokens = promptTokens;
    inputs.newTokens = maximumNewTokens;
    if (std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scale.value)) {
        // The dial scale prices the bounded product plan over the same pinned tier as the runner.
        const DeepSeekV4PinnedTier tier = DeepSeekV4StatedRunPrice::planPinnedTier(inputs);
        const DeepSeekV4ProductMemoryPlan plan = DeepSeekV4ProductMemoryPlan::price(
            options.budgetBytes, figures.configuration, promptTokens, maximumNewTokens, inputs.readArena.arenaBytes(),
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, inputs.knobs.mlxCacheLimitBytes)),
            tier.plan ? tier.plan->pinnedBytes : 0);
        if (!plan.fitsDeclaredBudget()) {
            throw RunError(
                RunError::BudgetBelowMinimum{options.budgetBytes, plan.requiredBudgetBytes, ModelID::deepseekV4Flash});
        }
        return DocumentPrice{plan.requiredBudgetBytes, 0};
    }
    const DeepSeekV4StatedRunPrice price = DeepSeekV4StatedRunPrice::price(inputs);
    price.refuseOver(options.budgetBytes, ModelID::deepseekV4Flash);
    return DocumentPrice{price.plan ? price.plan->requiredBytes : price.reservedBytes, inputs.residentBytes};
}

std::optional<std::string> V4RunnerChatEngine::artifactRootOf(const std::string& modelFolder) {
    const std::filesystem::path model(modelFolder);
    for (const std::filesystem::path& root : {model, model / "artifact"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(root / "index.json", error)) return root.string();
    }
    return std::nullopt;
}

}  // namespace corvane
