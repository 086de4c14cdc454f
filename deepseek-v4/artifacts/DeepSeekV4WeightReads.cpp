/*
 * Adds the pass order of a V4 model to its ModelWeightReads. Requests, files and sizes go straight
 * through, while priority folds pass, slot and stage into one number, and beginPass raises the
 * pass that later priorities are built from. reportLanded turns the pipeline's running totals into
 * growth per kind for the observer; the totals already reported and the observer share one lock.
 * deepSeekV4ExpertBackend ties a routed-expert backend to these reads through two callbacks.
 */
#include "deepseek-v4/artifacts/DeepSeekV4WeightReads.hpp"

#include <algorithm>
#include <utility>

#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {

namespace {

void checkLayerCount(std::int64_t layerCount) {
    if (layerCount < 0) throw DeepSeekV4Error::configuration("a V4 model's reads need a layer count of at least 0");
}

// Both checks run here because the public constructor delegates: its arguments are built before
// any constructor body could refuse them.
std::unique_ptr<ModelWeightReads> runReads(std::shared_ptr<ReadPipeline> pipeline, ModelFileAccess access,
                                           std::int64_t layerCount) {
    checkLayerCount(layerCount);
    if (!pipeline) throw DeepSeekV4Error::configuration("a V4 model's reads need a read pipeline");
    return std::make_unique<ModelWeightReads>(std::move(pipeline), std::move(access));
}

}  // namespace

DeepSeekV4WeightReads::DeepSeekV4WeightReads(std::unique_ptr<ModelWeightReads> reads, std::int64_t layerCount)
    : reads_(std::move(reads)), layerCount_(layerCount) {
    // The deferred path does not pass through runReads, so the count is checked here for it as
    // well.
    checkLayerCount(layerCount_);
}

DeepSeekV4WeightReads::DeepSeekV4WeightReads(std::shared_ptr<ReadPipeline> pipeline, ModelFileAccess access,
                                             std::int64_t layerCount)
    : DeepSeekV4WeightReads(runReads(std::move(pipeline), std::move(access), layerCount), layerCount) {}

std::shared_ptr<DeepSeekV4WeightReads> DeepSeekV4WeightReads::deferred(ReadPipelineConfiguration configuration,
                                                                       ModelFileAccess access,
                                                                       std::int64_t layerCount) {
    auto reads =
        std::make_unique<ModelWeightReads>(std::move(configuration), std::move(access), "the V4 model's reads ended");
    // The constructor taken here is private, which make_shared could not call.
    return std::shared_ptr<DeepSeekV4WeightReads>(new DeepSeekV4WeightReads(std::move(reads), layerCount));
}

ReadFileId DeepSeekV4WeightReads::file(const std::string& path) { return reads_->file(path); }

void DeepSeekV4WeightReads::beginPass() {
    // The pass number goes up even when no pipeline exists yet. Relaxed order is enough because
    // the counter publishes no other data.
    pass_.fetch_add(1, std::memory_order_relaxed);
    if (const std::shared_ptr<ReadPipeline> reads = reads_->madePipeline()) reads->beginPass();
}

std::uint64_t DeepSeekV4WeightReads::fileBytes(const std::string& path) { return reads_->fileBytes(path); }

std::vector<ReadTicket> DeepSeekV4WeightReads::submit(const std::vector<Request>& requests) {
    return reads_->submit(requests);
}

ReadTicket DeepSeekV4WeightReads::submit(const Request& request) {
    return submit(std::vector<Request>{request}).front();
}

void DeepSeekV4WeightReads::setLandedObserver(std::function<void(ReadKind, std::uint64_t)> observer) {
    const std::lock_guard lock(lock_);
    landedObserver_ = std::move(observer);
}

void DeepSeekV4WeightReads::reportLanded() {
    // The observer is copied out so that it runs without lock_; a callback that calls
    // setLandedObserver would otherwise block on the lock its own thread holds.
    std::function<void(ReadKind, std::uint64_t)> observer;
    {
        const std::lock_guard lock(lock_);
        observer = landedObserver_;
    }
    const std::shared_ptr<ReadPipeline> reads = reads_->madePipeline();
    // Returning before the totals are touched keeps the growth for a later report that has an
    // observer.
    if (!observer || !reads) return;
    const ReadPipelineCounters counters = reads->counters();
    std::array<std::uint64_t, readKindCount> grown{};
    {
        const std::lock_guard lock(lock_);
        for (std::size_t i = 0; i < readKindCount; ++i) {
            const std::uint64_t landed = counters.kinds[i].bytesLanded;
            // With 200 bytes reported and 300 landed, 100 are new. Counters taken by a slower
            // thread may lie below the mark: they give 0 instead of wrapping, and the max below
            // keeps the mark from going back.
            grown[i] = landed > reportedLanded_[i] ? landed - reportedLanded_[i] : 0;
            reportedLanded_[i] = std::max(reportedLanded_[i], landed);
        }
    }
    for (std::size_t i = 0; i < readKindCount; ++i) {
        if (grown[i] > 0) observer(static_cast<ReadKind>(i), grown[i]);
    }
}

std::int64_t DeepSeekV4WeightReads::priority(std::int64_t slot, Stage stage) const {
    // With 3 layers there are 5 slots: the gate of layer 1 (slot 2) in pass 1 gets (1 * 5 + 2) * 4
    // + 1 = 29. Pass 0 ends at 19 at the latest and pass 1 starts at 20, so passes do not overlap.
    const std::int64_t slots = layerCount_ + 2;
    return (pass() * slots + slot) * stagesPerSlot + static_cast<std::int64_t>(stage);
}

DeepSeekV4WeightReads::Stage DeepSeekV4WeightReads::stageOf(ExpertProjection projection) {
    switch (projection) {
        case ExpertProjection::w1:
            return Stage::gate;
        case ExpertProjection::w3:
            return Stage::up;
        case ExpertProjection::w2:
            return Stage::down;
    }
    return Stage::down;
}

std::shared_ptr<PipelinedRoutedExpertBackend> deepSeekV4ExpertBackend(
    const std::shared_ptr<DeepSeekV4WeightReads>& reads,
    std::vector<std::shared_ptr<const RoutedExpertContainers>> containers, std::int64_t tilesPerDispatch,
    std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver) {
    if (!reads) throw DeepSeekV4Error::configuration("a V4 expert backend needs the model's reads");
    PipelinedRoutedExpertBackend::Configuration configuration;
    configuration.tilesPerDispatch = std::max<std::int64_t>(1, tilesPerDispatch);
    // The callback computes the priority when it is called, so it uses the pass current at that
    // moment.
    configuration.priority = [reads](std::int64_t layer, ExpertProjection projection) {
        return reads->layerPriority(layer, DeepSeekV4WeightReads::stageOf(projection));
    };
    configuration.fileOf = [reads](const RoutedExpertContainers::Entry& entry) { return reads->file(entry.path()); };
    return std::make_shared<PipelinedRoutedExpertBackend>(reads->pipeline(), std::move(containers),
                                                          std::move(configuration), std::move(phaseObserver));
}

}  // namespace corvane
