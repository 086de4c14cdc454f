/*
 * Holds dense tensors under a fixed byte budget, keyed by layer and name, in one map for block-FP8
 * matrices and one for floating arrays. Both fill methods go through offer, which checks the
 * layer, duplicates and the budget before it stores and counts. The output head shares the budget
 * but is not stored here: admitOutputHead reserves its bytes, noteLoaded counts them as they
 * arrive and releaseOutputHead returns them, before releaseAll. One mutex guards maps and
 * counters; the layer set, head flag and budget are const and read without it.
 */
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"

#include <utility>

#include "experts/common/StickyByteCounters.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

// Mixes the layer's hash into the name's, so that one tensor name repeated across layers spreads
// out; it uses the same two fields that equality compares, as unordered_map requires.
std::size_t DeepSeekV4PinnedWeightCache::LayerTensorHash::operator()(const LayerTensor& key) const noexcept {
    const std::size_t layerHash = std::hash<std::int64_t>{}(key.layer);
    return layerHash ^
           (std::hash<std::string>{}(key.tensor) + 0x9e3779b97f4a7c15ULL + (layerHash << 6) + (layerHash >> 2));
}

DeepSeekV4PinnedWeightCache::DeepSeekV4PinnedWeightCache(std::set<std::int64_t> layers, std::uint64_t budgetBytes,
                                                         bool pinsOutputHead)
    : layers_(std::move(layers)), pinsOutputHead_(pinsOutputHead), budgetBytes_(budgetBytes) {}

std::shared_ptr<DeepSeekV4PinnedWeightCache> DeepSeekV4PinnedWeightCache::fromPinPlan(const PinPlan& plan) {
    if (plan.pinnedBytes == 0) return nullptr;
    std::set<std::int64_t> layers;
    for (const PinDecision& decision : plan.pinnedLayers) {
        if (const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>()) layers.insert(layer->index);
    }
    const bool head = plan.pinnedGlobals && plan.pinnedGlobals->unit.as<PinUnit::OutputHead>() != nullptr;
    if (layers.empty() && !head) return nullptr;
    return std::make_shared<DeepSeekV4PinnedWeightCache>(std::move(layers), plan.pinnedBytes, head);
}

std::uint64_t DeepSeekV4PinnedWeightCache::blockFP8ResidentBytes(std::uint64_t bytesRead, std::int64_t outFeatures,
                                                                 std::int64_t inFeatures) {
    if (outFeatures <= 0 || inFeatures <= 0) return bytesRead;
    // For 4 rows of 64 features this is 4 x (64 / 32) = 8 bytes; the division comes first, so a
    // remainder under 32 features adds none.
    const std::uint64_t scaleBytes =
        checkedMultiply(static_cast<std::uint64_t>(outFeatures), static_cast<std::uint64_t>(inFeatures / 32))
            .value_or(stickyBytes::saturated);
    return checkedAdd(bytesRead, scaleBytes).value_or(stickyBytes::saturated);
}

bool DeepSeekV4PinnedWeightCache::admitOutputHead(std::uint64_t bytes) {
    std::lock_guard lock(lock_);
    if (!pinsOutputHead_ || outputHeadAdmitted_) return false;
    const auto total = checkedAdd(residentBytes_, bytes);
    if (!total || *total > budgetBytes_) {
        ++refusedFillCount_;
        return false;
    }
    outputHeadAdmitted_ = true;
    outputHeadResident_ = bytes;
    residentBytes_ = accountingOverflowed_ ? stickyBytes::saturated : *total;
    ++filledTensorCount_;
    return true;
}

// Admission raises residentBytes_ but not bytesLoaded_, so head rows are counted here; offer adds
// its own loaded bytes, and calling this for an offered tensor would count them twice.
void DeepSeekV4PinnedWeightCache::noteLoaded(std::uint64_t bytes) {
    std::lock_guard lock(lock_);
    stickyBytes::add(bytesLoaded_, bytes, accountingOverflowed_);
}

// residentBytes_ includes the head, so running releaseAll first would book these bytes as freed
// and this call would book them again. Clearing the flag lets a head be admitted anew.
void DeepSeekV4PinnedWeightCache::releaseOutputHead() {
    std::lock_guard lock(lock_);
    stickyBytes::add(freedBytes_, outputHeadResident_, accountingOverflowed_);
    residentBytes_ = residentBytes_ > outputHeadResident_ ? residentBytes_ - outputHeadResident_ : 0;
    outputHeadResident_ = 0;
    outputHeadAdmitted_ = false;
}

std::optional<BlockFP8Weights> DeepSeekV4PinnedWeightCache::blockFP8Weights(std::int64_t layer,
                                                                            const std::string& tensor) const {
    if (!layers_.contains(layer)) return std::nullopt;
    std::lock_guard lock(lock_);
    const auto found = blockFP8_.find(LayerTensor{layer, tensor});
    if (found == blockFP8_.end()) return std::nullopt;
    // Copied out under the lock, since another thread's releaseAll may empty the map as soon as it
    // is free.
    return found->second;
}

std::optional<tensor::array> DeepSeekV4PinnedWeightCache::floatingArray(std::int64_t layer,
                                                                        const std::string& tensor) const {
    if (!layers_.contains(layer)) return std::nullopt;
    std::lock_guard lock(lock_);
    const auto found = floating_.find(LayerTensor{layer, tensor});
    if (found == floating_.end()) return std::nullopt;
    return found->second;
}

void DeepSeekV4PinnedWeightCache::noteServed(std::uint64_t bytes) {
    std::lock_guard lock(lock_);
    stickyBytes::add(bytesServed_, bytes, accountingOverflowed_);
    ++servedCount_;
}

// Both callbacks run with the mutex held, and it is not recursive, so they must not call a method
// that locks.
bool DeepSeekV4PinnedWeightCache::offer(std::int64_t layer, std::uint64_t loadedBytes, std::uint64_t residentBytes,
                                        const std::function<bool()>& alreadyResident,
                                        const std::function<void()>& store) {
    if (!layers_.contains(layer)) return false;
    std::lock_guard lock(lock_);
    // Asked before the budget, so a repeated tensor is reported resident without being refused or
    // counted again, even in a full tier.
    if (alreadyResident()) return true;
    const auto total = checkedAdd(residentBytes_, residentBytes);
    // With a budget of 100 and 80 resident, 20 more bytes fit exactly and 21 are refused.
    if (!total || *total > budgetBytes_) {
        ++refusedFillCount_;
        return false;
    }
    // Stored before the counters change, so a throw while inserting leaves them as they were.
    store();
    if (accountingOverflowed_) {
        residentBytes_ = stickyBytes::saturated;
        bytesLoaded_ = stickyBytes::saturated;
    } else {
        residentBytes_ = *total;
        stickyBytes::add(bytesLoaded_, loadedBytes, accountingOverflowed_);
    }
    ++filledTensorCount_;
    return true;
}

bool DeepSeekV4PinnedWeightCache::fillBlockFP8(std::int64_t layer, const std::string& tensor, BlockFP8Weights weights,
                                               std::uint64_t loadedBytes, std::uint64_t residentBytes) {
    // The callbacks share this key by reference: offer tests it first and calls store at most
    // once, after which the key has been moved from.
    LayerTensor key{layer, tensor};
    return offer(
        layer, loadedBytes, residentBytes, [&] { return blockFP8_.contains(key); },
        [&] { blockFP8_.emplace(std::move(key), std::move(weights)); });
}

bool DeepSeekV4PinnedWeightCache::fillFloating(std::int64_t layer, const std::string& tensor, tensor::array array,
                                               std::uint64_t loadedBytes, std::uint64_t residentBytes) {
    LayerTensor key{layer, tensor};
    return offer(
        layer, loadedBytes, residentBytes, [&] { return floating_.contains(key); },
        [&] { floating_.emplace(std::move(key), std::move(array)); });
}

DeepSeekV4PinnedTierMetrics DeepSeekV4PinnedWeightCache::metrics() const {
    std::lock_guard lock(lock_);
    DeepSeekV4PinnedTierMetrics m;
    m.pinnedLayerCount = static_cast<std::int64_t>(layers_.size());
    m.pinnedLayers.assign(layers_.begin(), layers_.end());
    m.pinsOutputHead = pinsOutputHead_;
    m.outputHeadResidentBytes = outputHeadResident_;
    m.budgetBytes = budgetBytes_;
    m.residentBytes = residentBytes_;
    m.freedBytes = freedBytes_;
    m.bytesLoaded = bytesLoaded_;
    m.bytesServed = bytesServed_;
    m.servedCount = servedCount_;
    m.filledTensorCount = filledTensorCount_;
    m.refusedFillCount = refusedFillCount_;
    m.accountingOverflowed = accountingOverflowed_;
    return m;
}

void DeepSeekV4PinnedWeightCache::releaseAll() {
    std::unique_lock lock(lock_);
    // The tensors go after the lock is released: freeing an array may run release callbacks.
    auto blockFP8 = std::move(blockFP8_);
    auto floating = std::move(floating_);
    blockFP8_.clear();
    floating_.clear();
    stickyBytes::add(freedBytes_, residentBytes_, accountingOverflowed_);
    residentBytes_ = 0;
    // The moved maps were declared after the lock and would be destroyed before it, so without
    // this explicit unlock the tensors would be freed under the mutex.
    lock.unlock();
}

}  // namespace corvane
