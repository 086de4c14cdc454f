// Every weight read of one V4 model, through one read pipeline: the payload files registered with
// the pipeline once each (opened through the model's file access, whose descriptor the pipeline
// then owns), each read a request of one stored entry with its kind, priority and read-ahead flag,
// and the order of a pass that gives the priorities: the embedding rows, then each layer (its dense
// tensors, then its routed experts in the order they are used), then the output head.
//
// A run hands its pipeline over (priced in its memory plan); a model opened outside a run makes a
// pipeline of its own at its first read, sized from its manifests.
//
// Threads: any thread may read; the pass order is advanced on the decode thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "model-weights/ExpertProjection.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/reads/ModelWeightReads.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class DeepSeekV4WeightReads {
public:
    // What one pass reads, in the order of need.
    enum class Stage : std::int64_t { dense = 0, gate = 1, up = 2, down = 3 };
    static constexpr std::int64_t stagesPerSlot = 4;

    using Request = ModelWeightReads::Read;

    // Over a run's pipeline.
    DeepSeekV4WeightReads(std::shared_ptr<ReadPipeline> pipeline, ModelFileAccess access, std::int64_t layerCount);
    // A pipeline of its own, made at the first read with `configuration`.
    static std::shared_ptr<DeepSeekV4WeightReads> deferred(ReadPipelineConfiguration configuration,
                                                           ModelFileAccess access, std::int64_t layerCount);
    // Shuts a pipeline of its own down; a run's pipeline is its runner's to end.
    ~DeepSeekV4WeightReads() = default;
    DeepSeekV4WeightReads(const DeepSeekV4WeightReads&) = delete;
    DeepSeekV4WeightReads& operator=(const DeepSeekV4WeightReads&) = delete;

    // Submits the reads and returns their tickets in order; the pipeline's refusals (and the file
    // access's, on a file's first read) pass through unchanged.
    std::vector<ReadTicket> submit(const std::vector<Request>& requests);
    ReadTicket submit(const Request& request);
    // The file registered for `path` (opened now when it was not).
    ReadFileId file(const std::string& path);
    // The readable bytes of the file at `path`.
    std::uint64_t fileBytes(const std::string& path);

    // Hears the bytes the pipeline landed per kind since the last report (reportLanded, called at
    // each layer's end and the pass's); set before the first read.
    void setLandedObserver(std::function<void(ReadKind kind, std::uint64_t bytes)> observer);
    void reportLanded();

    // The pipeline (made now when deferred).
    std::shared_ptr<ReadPipeline> pipeline() { return reads_->pipeline(); }
    // The configuration of a deferred pipeline not made yet; absent otherwise.
    std::optional<ReadPipelineConfiguration> deferredConfiguration() const { return reads_->deferredConfiguration(); }
    const ModelFileAccess& fileAccess() const { return reads_->fileAccess(); }

    // The pass order: a new pass begins (its reads come after every read of the last one, and
    // each file's check runs again at its first read).
    void beginPass();
    std::int64_t pass() const { return pass_.load(std::memory_order_relaxed); }
    // Slot 0 is the embedding, 1 ... layerCount the layers, layerCount + 1 the head.
    std::int64_t priority(std::int64_t slot, Stage stage) const;
    std::int64_t layerPriority(std::int64_t layer, Stage stage) const { return priority(layer + 1, stage); }
    std::int64_t headPriority() const { return priority(layerCount_ + 1, Stage::dense); }
    static Stage stageOf(ExpertProjection projection);
    std::int64_t layerCount() const { return layerCount_; }

private:
    DeepSeekV4WeightReads(std::unique_ptr<ModelWeightReads> reads, std::int64_t layerCount);

    const std::unique_ptr<ModelWeightReads> reads_;
    const std::int64_t layerCount_;
    std::atomic<std::int64_t> pass_ = 0;

    mutable std::mutex lock_;
    std::function<void(ReadKind, std::uint64_t)> landedObserver_;  // guarded by lock_
    std::array<std::uint64_t, readKindCount> reportedLanded_{};    // guarded by lock_
};

// A routed-expert backend over `containers` reading through `reads`: its files registered there,
// each layer's tiles at the layer's priorities (gate, up, down). The backend keeps the reads alive.
std::shared_ptr<PipelinedRoutedExpertBackend> deepSeekV4ExpertBackend(
    const std::shared_ptr<DeepSeekV4WeightReads>& reads,
    std::vector<std::shared_ptr<const RoutedExpertContainers>> containers, std::int64_t tilesPerDispatch,
    std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver);

}  // namespace corvane
