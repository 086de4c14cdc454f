// The routed-expert gather of the compact Qwen MoE model: every (row, slot) pair's input row
// multiplied through the expert routed to that slot, dispatched one expert or a batch of experts
// at a time, each dispatch evaluated before the next, with the time of each phase accounted. A
// dispatch multiplies each of its experts' routed rows through that expert's weights where they lie
// (a streamed tile is never copied into a stack), so every pair is computed once.
// The backends over resident stacks and over streamed tiles share it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "model-config/qwen/QwenMoEConfig.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// Phase totals shared by a backend and its callers; guarded by its own lock.
class QwenGatherPhases {
public:
    struct Totals {
        double weightsSeconds = 0;
        double expressSeconds = 0;
        double evalSeconds = 0;
        double releaseSeconds = 0;
        std::int64_t dispatches = 0;
    };
    Totals totals() const;
    void reset();
    void add(double Totals::*field, double seconds);
    void addDispatch();

private:
    mutable std::mutex lock_;
    Totals totals_;
};

// Per row, the expert ids of its slots in slot order.
using QwenRouting = std::vector<std::vector<std::int64_t>>;

namespace QwenRoutedGather {

using Load = std::function<AffineWeights(std::int64_t expert)>;
using Release = std::function<void(std::int64_t expert)>;

// [rows, slots, outFeatures] float32. Throws TinyK3Error (configuration) for no (row, slot), rows
// of unequal length and expertsPerDispatch below 1; load failures pass on.
tensor::array gather(const tensor::array& x, const QwenRouting& ids, std::int64_t outFeatures,
                     std::int64_t expertsPerDispatch, QwenGatherPhases* phases, const Load& load,
                     const Release& release);

// Single-expert stacks concatenated along the expert axis (one is returned unchanged); a copy of
// every expert's bytes, which the gather itself avoids.
AffineWeights stackExperts(const std::vector<AffineWeights>& experts);

}  // namespace QwenRoutedGather

// How the compact Qwen MoE model reaches its routed experts, one projection at a time.
class QwenExpertBackend {
public:
    virtual ~QwenExpertBackend() = default;
    // x [rows, in]; the result [rows, slots, out].
    virtual tensor::array gatherRoutedExperts(const tensor::array& x, std::int64_t layer,
                                              QwenExpertProjection projection, const QwenRouting& ids) = 0;
    virtual void prefetchProjection(std::int64_t layer) = 0;
    virtual void prefetchLayer(std::int64_t layer, const QwenRouting& ids) = 0;
};

}  // namespace corvane
