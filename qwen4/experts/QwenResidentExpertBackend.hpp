// Routed experts served from whole expert stacks loaded from the checkpoint, the stacks of a
// bounded number of layers kept (first loaded, first evicted).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qwen4/checkpoint/QwenCheckpoint.hpp"
#include "qwen4/experts/QwenRoutedGather.hpp"

namespace corvane {

class QwenResidentExpertBackend : public QwenExpertBackend {
public:
    // Values below 1 become 1.
    QwenResidentExpertBackend(std::shared_ptr<QwenCheckpoint> checkpoint, std::int64_t layerBudget,
                              std::int64_t expertsPerDispatch);

    tensor::array gatherRoutedExperts(const tensor::array& x, std::int64_t layer, QwenExpertProjection projection,
                                      const QwenRouting& ids) override;
    void prefetchProjection(std::int64_t) override {}
    void prefetchLayer(std::int64_t, const QwenRouting&) override {}

    AffineWeights expertStack(std::int64_t layer, QwenExpertProjection projection);
    QwenGatherPhases& phases() { return phases_; }
    std::int64_t layerBudget() const { return layerBudget_; }
    std::int64_t expertsPerDispatch() const { return expertsPerDispatch_; }
    std::size_t cachedStackCount() const;

private:
    std::shared_ptr<QwenCheckpoint> checkpoint_;
    std::int64_t layerBudget_;
    std::int64_t expertsPerDispatch_;
    QwenGatherPhases phases_;
    mutable std::mutex lock_;
    std::map<std::string, AffineWeights> stacks_;
    std::deque<std::string> order_;
};

}  // namespace corvane
