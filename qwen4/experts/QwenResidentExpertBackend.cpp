// Whole expert stacks from the checkpoint, bounded by layers.
#include "qwen4/experts/QwenResidentExpertBackend.hpp"

#include "qwen4/experts/QwenExpertContainers.hpp"

namespace corvane {

// Serves routed experts by loading a layer's whole stack for one projection and slicing single
// experts out of it for the shared gather loop. Loaded stacks sit in a map with a queue of their
// keys in load order; one lock guards both, and they always change together.
QwenResidentExpertBackend::QwenResidentExpertBackend(std::shared_ptr<QwenCheckpoint> checkpoint,
                                                     std::int64_t layerBudget, std::int64_t expertsPerDispatch)
    : checkpoint_(std::move(checkpoint)),
      layerBudget_(std::max<std::int64_t>(1, layerBudget)),
      expertsPerDispatch_(std::max<std::int64_t>(1, expertsPerDispatch)) {}

AffineWeights QwenResidentExpertBackend::expertStack(std::int64_t layer, QwenExpertProjection projection) {
    // The lock is held during the load too, so threads asking for the same stack load it once,
    // while requests for other stacks wait.
    std::lock_guard guard(lock_);
    const std::string key = qwenExpertContainerKey(layer, projection);
    const auto found = stacks_.find(key);
    if (found != stacks_.end()) return found->second;
    const QwenMoEConfig& config = checkpoint_->config();
    AffineWeights stack = checkpoint_->affineWeights(QwenTensors::switchMLPPrefix(layer, projection),
                                                     config.quantGroupSize, config.quantBits, true);
    stacks_.emplace(key, stack);
    order_.push_back(key);
    // A layer has three projections, so a budget of 2 keeps 6 stacks and the seventh load drops
    // the oldest. Hits do not renew a stack's place.
    while (static_cast<std::int64_t>(order_.size()) > layerBudget_ * 3) {
        stacks_.erase(order_.front());
        order_.pop_front();
    }
    return stack;
}

std::size_t QwenResidentExpertBackend::cachedStackCount() const {
    std::lock_guard guard(lock_);
    return stacks_.size();
}

tensor::array QwenResidentExpertBackend::gatherRoutedExperts(const tensor::array& x, std::int64_t layer,
                                                             QwenExpertProjection projection, const QwenRouting& ids) {
    // This copy keeps the stack usable if it is evicted during the gather, and the release
    // callback has nothing to do.
    const AffineWeights stack = expertStack(layer, projection);
    return QwenRoutedGather::gather(
        x, ids, stack.outFeatures(), expertsPerDispatch_, &phases_,
        [&](std::int64_t expert) { return stack.expertSlice(expert); }, [](std::int64_t) {});
}

}  // namespace corvane
