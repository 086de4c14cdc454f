// The decode thread's side of deterministic read-ahead: it collects each layer's staged copy,
// decides whether the next layer is staged (the pair must fit the declared budget, and pinned
// layers are never staged), hands out staged tensors once as arrays and reads the rest itself,
// and keeps the account in which every staged byte ends materialised, discarded or outstanding.
// It owns the stager (none at depth 0). Used from the decode thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experts/pinned/PinnedLayerCache.hpp"
#include "experts/readahead/DeterministicLayerSource.hpp"
#include "experts/readahead/DeterministicReadAheadMetrics.hpp"
#include "experts/readahead/DeterministicReadAheadOutcome.hpp"
#include "experts/readahead/DeterministicStager.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

struct DeterministicReadAheadConfiguration {
    std::int64_t depth = 0;  // 0: serial reads; 1 or more: stage the next layer
    std::optional<std::uint64_t> declaredBudgetBytes;
    std::uint64_t reserveBytes = 0;
};

class DeterministicReadAheadBookkeeping {
public:
    // `source` and `pins` (none when no layer is pinned) must outlive the bookkeeping. Makes the
    // stager when the depth is at least 1.
    DeterministicReadAheadBookkeeping(DeterministicReadAheadConfiguration configuration,
                                      DeterministicLayerSource& source, const PinnedLayerCache* pins);
    // Stops the stager and frees what is still staged.
    ~DeterministicReadAheadBookkeeping();
    DeterministicReadAheadBookkeeping(const DeterministicReadAheadBookkeeping&) = delete;
    DeterministicReadAheadBookkeeping& operator=(const DeterministicReadAheadBookkeeping&) = delete;

    // Makes `layer` the resident layer and says where its tensors will come from. A layer still
    // resident is released first. Rethrows the staging failure of this layer. Throws TinyK3Error
    // (configuration) for a layer outside the artifact.
    DeterministicReadAheadOutcome fetchLayer(std::int64_t layer);
    // After the attention half of `layer` is assembled: stages the next layer when the pair fits;
    // after the last layer, layer 0 of the next pass. A layer that cannot be staged is read on the
    // decode thread when it is fetched, except one whose file the read pipeline refused: that
    // ReadPipelineError (FileRefused) is thrown here, since no later read would serve it.
    void scheduleNext(std::int64_t layer);
    // A tensor of the resident layer in its stored dtype (BF16 stays BF16: the kernels read it as
    // it is), taken from its staged copy or else read on this thread. A failed take of a staged
    // tensor counts its bytes discarded and is thrown.
    tensor::array takeTensor(std::int64_t layer, const std::string& name);
    // Releases the resident layer's staged copy: what is left in it is discarded.
    void releaseLayer();
    // Time this thread spent reading dense tensors outside takeTensor (filling pinned layers).
    void noteSerialReadSeconds(double seconds);
    // Stops the stager; later fetches find nothing staged.
    void stopStaging();

    DeterministicReadAheadOutcome lastOutcome() const { return lastOutcome_; }
    // The tensor bytes the resident layer's staged reads brought (0 when it was not staged).
    std::uint64_t residentStagedBytesRead() const { return resident_ ? resident_->bytesRead : 0; }
    double lastWaitSeconds() const { return lastWaitSeconds_; }
    bool hasStager() const { return stager_ != nullptr; }

    DeterministicReadAheadMetrics metrics() const;

private:
    bool pins(std::int64_t layer) const { return pins_ != nullptr && pins_->pins(layer); }

    const DeterministicReadAheadConfiguration configuration_;
    DeterministicLayerSource& source_;
    const PinnedLayerCache* const pins_;
    std::unique_ptr<DeterministicStager> stager_;

    std::unique_ptr<StagedLayer> resident_;  // the resident layer's staged copy
    std::optional<std::int64_t> skippedLayer_;
    std::int64_t stagedLayerCount_ = 0;
    std::int64_t skippedLayerCount_ = 0;
    std::int64_t pinnedSkippedLayerCount_ = 0;
    std::int64_t missedLayerCount_ = 0;
    std::int64_t missedTensorCount_ = 0;
    std::int64_t unusedStagedTensorCount_ = 0;
    std::uint64_t heldStagedBytes_ = 0;
    std::uint64_t materialisedBytes_ = 0;
    std::uint64_t discardedBytes_ = 0;
    bool accountingOverflowed_ = false;
    double prefetchWaitSeconds_ = 0;
    double serialReadSeconds_ = 0;
    std::vector<double> waitSecondsByLayer_;
    DeterministicReadAheadOutcome lastOutcome_ = DeterministicReadAheadOutcome::serial;
    double lastWaitSeconds_ = 0;
};

}  // namespace corvane
