// The float64 reference of a whole DeepSeek V4 model read from its checkpoint: embedding, every
// layer (hyper-connection pre-mix, attention of its kind, grouped output, merge; then the mixture
// of experts with token-hash or learned routing, the shared expert, merge) and the output head.
// Positions are added one at a time; each new position is computed from the whole-sequence
// definitions over the inputs of every earlier position (nothing of a decode cache is kept), and
// the values the system rounds (FP8 and FP4 activations, BF16 products) are rounded by value.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "deepseek-v4/reference/V4Reference.hpp"
#include "deepseek-v4/reference/V4ReferenceCheckpoint.hpp"

namespace corvane::v4reference {

// The smallest margins seen, each +∞ until a choice was made.
struct V4ReferenceMargins {
    double router =
        std::numeric_limits<double>::infinity();             // relative gap after the k-th biased score, learned layers
    double index = std::numeric_limits<double>::infinity();  // relative gap after the k-th index score, ratio-4 layers
    double logits = std::numeric_limits<double>::infinity();  // top-1 minus top-2 logit over max|logit|, per greedy id
};

struct V4ReferencePosition {
    std::vector<double> logits;   // [V]
    std::int64_t id = 0;          // greedy (ties to the lower id)
    double topGap = 0;            // top-1 minus top-2
    double largestMagnitude = 0;  // max |logit|
    double routerMargin =
        std::numeric_limits<double>::infinity();  // smallest of this position, +∞ without learned layers
    double indexMargin = std::numeric_limits<double>::infinity();  // smallest of this position, +∞ without a choice
};

// A fault the reference can be told to make, so that a check can show it notices one: routed
// experts 0 and 1 trading weights in every layer, or the final norm losing its weight; and small
// ones in layer `v4ReferenceFaultLayer` alone: its first chosen expert's output times 1.02 (a
// scale off by 2 %), its feed-forward norm's epsilon times 100, or its first chosen expert computed
// with the weights of the lowest expert routing did not choose (two experts swapped).
enum class V4ReferenceFault {
    none,
    swappedExperts,
    droppedNorm,
    scaledExpert,
    widenedNormEpsilon,
    swappedUnroutedExpert
};
inline constexpr std::int64_t v4ReferenceFaultLayer = 1;

class V4ReferenceModel {
public:
    // Reads every dense tensor now; routed experts are read when chosen (a bounded number kept).
    explicit V4ReferenceModel(const V4ReferenceCheckpoint& checkpoint, V4ReferenceFault fault = V4ReferenceFault::none);
    ~V4ReferenceModel();

    // Adds `token` at the next position and returns that position's logits and margins.
    V4ReferencePosition append(std::int64_t token);
    std::int64_t positions() const { return positions_; }

private:
    struct Layer;
    const V4ReferenceCheckpoint& checkpoint_;
    V4ReferenceFault fault_ = V4ReferenceFault::none;
    std::vector<std::unique_ptr<Layer>> layers_;
    Matrix headFunction_;
    std::vector<double> headScale_, headBase_, finalNorm_;
    Matrix head_;
    std::int64_t positions_ = 0;
};

// The probe: the prompt, then `decodeSteps` ids fed back one at a time: the greedy ids, or with
// `forced` (at least `decodeSteps` ids) forced[k] after step k, whatever the greedy id was.
struct V4ReferenceProbe {
    std::vector<std::int64_t> ids;            // the greedy id after the prompt and after each decode step
    std::vector<double> topGaps;              // per id, top-1 minus top-2 over max|logit|
    V4ReferenceMargins margins;               // smallest over every position of the run
    std::vector<std::vector<double>> logits;  // per id, the logits it was chosen from
};
V4ReferenceProbe runV4ReferenceProbe(const V4ReferenceCheckpoint& checkpoint, const std::vector<std::int64_t>& prompt,
                                     std::int64_t decodeSteps, const std::vector<std::int64_t>& forced = {},
                                     V4ReferenceFault fault = V4ReferenceFault::none);

}  // namespace corvane::v4reference
