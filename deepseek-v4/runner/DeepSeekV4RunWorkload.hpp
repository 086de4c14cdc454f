// What the V4 run engine asks of an admitted artifact: its figures, its read and phase accounting,
// a prefill over the whole prompt and one-token decode steps that report each completed layer, and
// its release. The artifact workload is the product's implementation; engine tests use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedTierMetrics.hpp"

namespace corvane {

class DeepSeekV4RunCancellation;
struct RunRequest;

// One pass's result: the greedy token, the logits of the last position and the layers completed.
struct DeepSeekV4PassResult {
    std::int64_t tokenID = 0;
    std::vector<float> logits;
    std::int64_t completedLayers = 0;
};

// Called by a pass on the decode thread after each layer: (completed, total).
using DeepSeekV4LayerProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

class DeepSeekV4RunWorkload {
public:
    virtual ~DeepSeekV4RunWorkload() = default;

    virtual std::int64_t layerCount() const = 0;
    virtual std::int64_t vocabularySize() const = 0;
    virtual std::int64_t eosTokenID() const = 0;
    virtual std::int64_t maximumPositionCount() const = 0;
    virtual std::string sourceRepository() const = 0;
    virtual std::string sourceRevision() const = 0;
    virtual std::uint64_t expertPoolBudgetBytes() const = 0;

    virtual DeepSeekV4ReadAccountingSnapshot readAccountingSnapshot() const = 0;
    virtual DeepSeekV4PhaseMetrics phaseMetrics() const = 0;
    // The pinned tier's figures: those kept at release when the tier was released, else the live
    // tier's; absent without a tier.
    virtual std::optional<DeepSeekV4PinnedTierMetrics> pinnedTierMetrics() const = 0;

    // Whether the artifact is still held (false after release).
    virtual bool holdsArtifact() const = 0;
    // The first pass: bounds the tensor cache and prepares the expert residency the first time,
    // then prefills every layer over the whole prompt within `positions` positions.
    virtual DeepSeekV4PassResult prefill(const std::vector<std::int64_t>& promptIDs, std::int64_t positions,
                                         const DeepSeekV4LayerProgress& progress) = 0;
    // One decode pass over `tokenID`.
    virtual DeepSeekV4PassResult decodeStep(std::int64_t tokenID, const DeepSeekV4LayerProgress& progress) = 0;
    // Rechecks every verified file through the runtime authority; throws when the authority is
    // gone or a file changed.
    virtual void revalidateAll() = 0;
    // Ends the run's use of the artifact; never fails; a second call does nothing.
    virtual void release() noexcept = 0;
};

// Admits a request's artifact for one run.
class DeepSeekV4RunWorkloadFactory {
public:
    virtual ~DeepSeekV4RunWorkloadFactory() = default;
    virtual bool requiresRuntimeAuthority() const = 0;
    virtual std::unique_ptr<DeepSeekV4RunWorkload> makeWorkload(
        const RunRequest& request, const std::shared_ptr<DeepSeekV4RunCancellation>& cancellation) = 0;
};

}  // namespace corvane
