#include "deepseek-v4/chat/V4RunnerChatEngine.hpp"

#include <filesystem>

#include "chat/ExpertContainerProbe.hpp"
#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"
#include "deepseek-v4/runner/DeepSeekV4StatedRunPrice.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "runners/peak/RunPeak.hpp"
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
    return std::make_unique<DeepSeekV4DecodeRunner>(
        DeepSeekV4RunnerScale::stated(options.minimumBudgetBytes, options.maximumNewTokens), nullptr,
        std::move(runnerOptions));
}

std::string V4RunnerChatEngine::label() const {
    return "DeepSeek V4 decode runner, stated scale, unit bundle at " + options_.artifactRoot +
           (options_.uncachedReads ? ", uncached reads" : ", page-cache reads") + ", queue depth " +
           std::to_string(options_.queueDepth);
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
    DeepSeekV4StatedRunInputs inputs;
    inputs.configuration = figures.configuration;
    inputs.census = figures.census;
    inputs.knobs = DeepSeekV4EffectiveKnobs::resolve(
        knobs, DeepSeekV4RunnerScale::stated(options.minimumBudgetBytes, options.maximumNewTokens),
        options.budgetBytes);
    // The read arena the workload will hold, from the manifests' sizes by the workload's own rule.
    try {
        inputs.readArena = DeepSeekV4ArtifactWorkload::readArenaOf(
            figures.readArenaSizesAt(DeepSeekV4ArtifactWorkload::headRowsPerRead(inputs.knobs.logitChunkRows,
                                                                                 figures.configuration.vocabularySize)),
            inputs.knobs);
    } catch (const DeepSeekV4Error&) {
        return std::nullopt;  // the runner refuses the artifact in its own words
    }
    if (const auto floor = RunPeakMeter::floorNow()) {
        inputs.residentBytes = floor->residentBytes.value_or(floor->footprintBytes) + admissionGrowthBytes;
    }
    inputs.workerThreads = static_cast<std::int64_t>(tensor::parallel_thread_count());
    inputs.budgetBytes = options.budgetBytes;
    inputs.promptTokens = promptTokens;
    inputs.newTokens = maximumNewTokens;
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
