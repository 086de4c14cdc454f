// The pinned tier of a DeepSeek V4 run: the dense tensors of the layers the pin plan chose, and
// optionally the whole output-head matrix, kept resident after their first read so that later
// passes take them from memory. Each offer is admitted against a fixed byte budget or refused;
// nothing is ever evicted. A passive store shared by the model artifact and its units: it reads
// nothing itself, and every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "experts/pinned/DeepSeekV4PinnedTierMetrics.hpp"
#include "runs/memory/PinPlan.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV4PinnedWeightCache {
public:
    struct LayerTensor {
        std::int64_t layer = 0;
        std::string tensor;
        bool operator==(const LayerTensor&) const = default;
    };
    struct LayerTensorHash {
        std::size_t operator()(const LayerTensor& key) const noexcept;
    };

    DeepSeekV4PinnedWeightCache(std::set<std::int64_t> layers, std::uint64_t budgetBytes, bool pinsOutputHead);

    // The tier a pin plan grants: its deterministic-layer pins, its pinned bytes as the budget and
    // the head when its pinned globals are the output head. None when the plan pins no bytes, or
    // neither a layer nor the head.
    static std::shared_ptr<DeepSeekV4PinnedWeightCache> fromPinPlan(const PinPlan& plan);

    // Resident bytes of a block-FP8 matrix read as `bytesRead`: those bytes plus one scale byte
    // for every 32 input features of every output row, saturating.
    static std::uint64_t blockFP8ResidentBytes(std::uint64_t bytesRead, std::int64_t outFeatures,
                                               std::int64_t inFeatures);

    const std::set<std::int64_t>& layers() const noexcept { return layers_; }
    bool pinsOutputHead() const noexcept { return pinsOutputHead_; }
    std::uint64_t budgetBytes() const noexcept { return budgetBytes_; }

    // Reserves room for the whole output head before its rows arrive. False, uncounted, when the
    // head is not pinned or already admitted; false and one refusal when it does not fit.
    bool admitOutputHead(std::uint64_t bytes);
    // Bytes of head rows copied in from disk.
    void noteLoaded(std::uint64_t bytes);
    // Gives the head's bytes back; done before releaseAll.
    void releaseOutputHead();

    // The resident tensor, or nothing; counts nothing.
    std::optional<BlockFP8Weights> blockFP8Weights(std::int64_t layer, const std::string& tensor) const;
    std::optional<tensor::array> floatingArray(std::int64_t layer, const std::string& tensor) const;
    // Bytes handed out from the tier instead of being read.
    void noteServed(std::uint64_t bytes);

    // Offers a tensor just read: true when it is (or already was) resident, false when its layer
    // is not pinned or it does not fit (a refusal).
    bool fillBlockFP8(std::int64_t layer, const std::string& tensor, BlockFP8Weights weights, std::uint64_t loadedBytes,
                      std::uint64_t residentBytes);
    bool fillFloating(std::int64_t layer, const std::string& tensor, tensor::array array, std::uint64_t loadedBytes,
                      std::uint64_t residentBytes);

    DeepSeekV4PinnedTierMetrics metrics() const;
    // Drops every resident tensor; the head's bytes are given back by releaseOutputHead.
    void releaseAll();

private:
    // Admission common to both maps, under the lock; `store` keeps the value.
    bool offer(std::int64_t layer, std::uint64_t loadedBytes, std::uint64_t residentBytes,
               const std::function<bool()>& alreadyResident, const std::function<void()>& store);

    const std::set<std::int64_t> layers_;
    const bool pinsOutputHead_;
    const std::uint64_t budgetBytes_;

    mutable std::mutex lock_;
    std::unordered_map<LayerTensor, BlockFP8Weights, LayerTensorHash> blockFP8_;
    std::unordered_map<LayerTensor, tensor::array, LayerTensorHash> floating_;
    std::uint64_t residentBytes_ = 0;
    std::uint64_t freedBytes_ = 0;
    std::uint64_t bytesLoaded_ = 0;
    std::uint64_t bytesServed_ = 0;
    std::int64_t servedCount_ = 0;
    std::int64_t filledTensorCount_ = 0;
    std::int64_t refusedFillCount_ = 0;
    bool accountingOverflowed_ = false;
    std::uint64_t outputHeadResident_ = 0;
    bool outputHeadAdmitted_ = false;
};

}  // namespace corvane
