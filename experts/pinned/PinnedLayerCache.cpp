/*
 * Keeps whole layers of tensors as arrays in a nested map, by layer and then by name, and counts
 * the traffic. fill stores a layer and adds its bytes to the resident and loaded totals; serve
 * looks a tensor up and books a hit as either served or charged as read; releaseAll moves the
 * resident total to freed. metrics copies the counters out for reporting.
 */
#include "experts/pinned/PinnedLayerCache.hpp"

#include <utility>

#include "experts/common/StickyByteCounters.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

PinnedLayerCache::PinnedLayerCache(std::set<std::int64_t> layers, std::uint64_t budgetBytes)
    : layers_(std::move(layers)), budgetBytes_(budgetBytes) {}

PinnedLayerCache::~PinnedLayerCache() { releaseAll(); }

void PinnedLayerCache::fill(std::int64_t layer, std::map<std::string, RawTensor> tensors) {
    if (held_.contains(layer)) return;
    SaturatingSum bytes;
    // Summed while the tensors still own their blocks, as takeStored below takes them away.
    for (const auto& [name, tensor] : tensors) bytes.add(static_cast<std::uint64_t>(tensor.byteCount()));
    if (bytes.didOverflow) accountingOverflowed_ = true;
    // Each block moves into the array that holds it: served as it is from now on.
    std::map<std::string, tensor::array> arrays;
    for (auto& [name, tensor] : tensors) arrays.emplace(name, tensor.takeStored());
    held_.emplace(layer, std::move(arrays));
    // Compared by subtraction because adding first could wrap: with room for 10 more bytes, a
    // layer of 11 saturates both totals.
    if (accountingOverflowed_ || bytes.value > stickyBytes::saturated - residentBytes_) {
        residentBytes_ = stickyBytes::saturated;
        bytesLoaded_ = stickyBytes::saturated;
        accountingOverflowed_ = true;
    } else {
        residentBytes_ += bytes.value;
        stickyBytes::add(bytesLoaded_, bytes.value, accountingOverflowed_);
    }
    ++filledLayerCount_;
}

std::optional<tensor::array> PinnedLayerCache::serve(std::int64_t layer, const std::string& name, bool chargedAsRead) {
    const auto heldLayer = held_.find(layer);
    if (heldLayer == held_.end()) return std::nullopt;
    const auto found = heldLayer->second.find(name);
    if (found == heldLayer->second.end()) {
        ++missedTensorCount_;
        return std::nullopt;
    }
    const tensor::array& served = found->second;
    ++hitCount_;
    const auto bytes = static_cast<std::uint64_t>(served.nbytes());
    // hitCount_ rises in both cases, but a pass that also filled the layer adds to the charged
    // total, so bytesServed_ holds reuse alone.
    stickyBytes::add(chargedAsRead ? bytesChargedAsRead_ : bytesServed_, bytes, accountingOverflowed_);
    return served;
}

void PinnedLayerCache::noteServedPass() { ++servedLayerCount_; }

// Resident bytes drop to zero once booked as freed, so the destructor's call after an explicit one
// does not book them twice.
void PinnedLayerCache::releaseAll() noexcept {
    held_.clear();
    stickyBytes::add(freedBytes_, residentBytes_, accountingOverflowed_);
    residentBytes_ = 0;
}

PinnedTierMetrics PinnedLayerCache::metrics() const {
    PinnedTierMetrics m;
    m.pinnedLayerCount = static_cast<std::int64_t>(layers_.size());
    m.pinnedLayers.assign(layers_.begin(), layers_.end());
    m.budgetBytes = budgetBytes_;
    m.residentBytes = residentBytes_;
    m.freedBytes = freedBytes_;
    m.bytesLoaded = bytesLoaded_;
    m.bytesServed = bytesServed_;
    m.bytesChargedAsRead = bytesChargedAsRead_;
    m.hitCount = hitCount_;
    m.missedTensorCount = missedTensorCount_;
    m.filledLayerCount = filledLayerCount_;
    m.servedLayerCount = servedLayerCount_;
    m.accountingOverflowed = accountingOverflowed_;
    return m;
}

}  // namespace corvane
