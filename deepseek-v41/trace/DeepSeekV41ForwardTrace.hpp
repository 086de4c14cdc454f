// The observer of V4.1 forward passes: the model calls it at fixed points of every pass (the pass's
// start and end, each block's entering stream, attention, feed-forward, routing, index selection
// and Engram step). Implementations never fail the pass and never change what it computes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41Router.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV41ForwardTrace {
public:
    virtual ~DeepSeekV41ForwardTrace() = default;
    virtual void recordStreamLastRow(std::int64_t block, const tensor::array& row) = 0;
    virtual void recordAttentionLastRow(std::int64_t block, const tensor::array& row) = 0;
    virtual void recordFeedForwardLastRow(std::int64_t block, const tensor::array& row) = 0;
    virtual void beginPass(std::int64_t startPosition, const std::vector<std::int64_t>& tokenIDs) = 0;
    virtual void recordStream(std::int64_t block, const tensor::array& stream, const tensor::array& premix) = 0;
    virtual void recordAttention(std::int64_t block, const tensor::array& output) = 0;
    virtual void recordFeedForward(std::int64_t block, const tensor::array& output) = 0;
    virtual void recordRouting(std::int64_t block, const DeepSeekV41Router::Selection& selection) = 0;
    virtual void recordIndex(std::int64_t block, const std::vector<std::vector<std::int64_t>>& indices,
                             std::int64_t offset, const std::optional<std::vector<std::vector<bool>>>& candidates) = 0;
    virtual void recordEngram(std::int64_t block, const std::vector<std::vector<std::int64_t>>& rows,
                              const tensor::array& output) = 0;
    virtual void endPass(std::int64_t greedyTokenID) = 0;
};

}  // namespace corvane
