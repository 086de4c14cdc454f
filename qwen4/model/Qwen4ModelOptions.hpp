// What a Qwen4 model is built with: the activation type, how embedding rows are dequantized, what
// stays resident (the four named residency rungs), the read pipeline its weights come through (a
// run's, or one of its own at a given queue depth), the rollback window, the order of expert
// products, the attention score bound, profiling and the weight stream's schedule.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qwen4/model/Qwen4FeedForward.hpp"
#include "qwen4/operators/Qwen4AffineRows.hpp"
#include "qwen4/profile/Qwen4ProfileMode.hpp"
#include "qwen4/stream/Qwen4StreamSchedule.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

struct Qwen4Residency {
    bool pinsLayerDense = false;  // every layer's dense tensors and the final mixer
    bool pinsHead = false;        // the output head
    bool pinsExperts = false;     // every routed expert of every layer

    static const Qwen4Residency none;
    static const Qwen4Residency layerDense;
    static const Qwen4Residency layerDenseAndHead;
    static const Qwen4Residency everything;
    // The four rungs, floor first.
    static const std::array<Qwen4Residency, 4> rungs;

    // "floor", "layer-dense", "layer-dense-and-head", "everything", or for any other combination
    // "dense <b>, head <b>, experts <b>".
    std::string description() const;
    friend bool operator==(const Qwen4Residency&, const Qwen4Residency&) = default;
};

// Keys "pinsLayerDense", "pinsHead", "pinsExperts" (in that order in an ordered document); all
// three required.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Qwen4Residency, pinsLayerDense, pinsHead, pinsExperts)

struct Qwen4ModelOptions {
    tensor::Dtype activationDType = tensor::bfloat16;
    Qwen4RowDequantization rowDequantization = Qwen4RowDequantization::scaleDType;
    Qwen4Residency residency;
    // The run's read pipeline; absent: the model makes one of its own, sized for what a pass holds
    // and reading around the page cache as the container says, at `readQueueDepth`.
    std::shared_ptr<ReadPipeline> readPipeline;
    std::int64_t readQueueDepth = 4;
    bool verifiesTileDigests = true;
    std::int64_t rollbackWindow = 0;
    Qwen4ExpertSchedule expertSchedule = Qwen4ExpertSchedule::expertMajor;
    std::int64_t attentionScoreBytes = 67'108'864;
    Qwen4ProfileMode profile = Qwen4ProfileMode::off;
    Qwen4StreamSchedule streamSchedule;  // read-ahead 0, one tile per head window
    // One-position passes run their dense parts as the run's recorded stages (replayed after the
    // first decode token); off, as ordinary graphs. The values are the same bits either way.
    bool plannedStep = true;
};

}  // namespace corvane
