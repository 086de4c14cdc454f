// The dense tensors of a K3 run's pinned decoder layers, kept as read for the whole run: filled
// on a layer's first fetch, each held as one evaluated array of its stored dtype and served as
// that array (its bytes shared, never copied) on every pass, freed at shutdown. Used from the
// decode thread only, so it has no lock.
// The pinned set's budget is checked once when the artifact is opened; the cache admits every fill.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "experts/pinned/PinnedTierMetrics.hpp"
#include "model-weights/deterministic/RawTensor.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class PinnedLayerCache {
public:
    PinnedLayerCache(std::set<std::int64_t> layers, std::uint64_t budgetBytes);
    ~PinnedLayerCache();
    PinnedLayerCache(const PinnedLayerCache&) = delete;
    PinnedLayerCache& operator=(const PinnedLayerCache&) = delete;

    bool pins(std::int64_t layer) const { return layers_.contains(layer); }
    bool holds(std::int64_t layer) const { return held_.contains(layer); }

    // Keeps a layer just read; nothing happens when the layer is already held.
    void fill(std::int64_t layer, std::map<std::string, RawTensor> tensors);
    // One tensor of a held layer as the evaluated array the cache holds (the kernels read its
    // bytes where they lie; nothing writes a weight); nothing for a layer not held (uncounted) or
    // a tensor the held layer lacks (a miss). `chargedAsRead`: the layer was filled on this pass.
    std::optional<tensor::array> serve(std::int64_t layer, const std::string& name, bool chargedAsRead);
    // A pass in which an already held layer was served.
    void noteServedPass();
    // Frees every held block.
    void releaseAll() noexcept;

    PinnedTierMetrics metrics() const;

private:
    const std::set<std::int64_t> layers_;
    const std::uint64_t budgetBytes_;
    std::map<std::int64_t, std::map<std::string, tensor::array>> held_;
    std::uint64_t residentBytes_ = 0;
    std::uint64_t freedBytes_ = 0;
    std::uint64_t bytesLoaded_ = 0;
    std::uint64_t bytesServed_ = 0;
    std::uint64_t bytesChargedAsRead_ = 0;
    std::int64_t hitCount_ = 0;
    std::int64_t missedTensorCount_ = 0;
    std::int64_t filledLayerCount_ = 0;
    std::int64_t servedLayerCount_ = 0;
    bool accountingOverflowed_ = false;
};

}  // namespace corvane
