// An independent float64 reference of the whole Qwen4 model over a Qwen4 container: it reads
// "config.json", "manifest.json" and the container's stream, tile and row-page files itself,
// dequantises them itself and runs every position from 0 with the plain-loop layer references
// (hyper-connection mixers, gated DeltaNet, sparse attention, PLE, router, experts, head).
// Nothing of the array library, the container code or the model code is used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qwen4/reference/QwenAttentionReference.hpp"

namespace corvane::qwenreference {

// A fault the reference can be told to make, so that a check can show it notices one: routed
// experts 0 and 1 trading weights in every layer, or the final mixer's norm losing its weight.
enum class Qwen4ReferenceFault { none, swappedExperts, droppedNorm };

// A small fault planted in one layer, so that a tight check can show it notices one: one routed
// expert's down projection scaled (its scales and biases times `factor`), the layer's two mixer
// norms adding their epsilon times `factor`, or two routed experts of the layer trading weights.
struct Qwen4ReferencePlant {
    enum class Kind { none, scaledExpert, normEpsilon, swappedExperts };
    Kind kind = Kind::none;
    std::int64_t layer = 0;
    std::int64_t expert = 0;  // the scaled expert, or the first of the swapped two
    std::int64_t other = 1;   // the second of the swapped two
    double factor = 1.02;
};

// The arithmetic of the activations: float64 throughout, or rounded to bfloat16 at the points where
// the model's bfloat16 run rounds them (every projection, norm, rotation, gate, product and sum it
// holds in bfloat16, the embedding and n-gram rows dequantised in the scales' type, and the
// logits), everything between those points still in float64. The second is the model's own
// arithmetic up to the order of its float32 sums, so a comparison with a bfloat16 run can be tight.
enum class Qwen4ReferenceActivations { float64, bfloat16 };

class Qwen4ModelReference {
public:
    struct Forward {
        std::vector<double> logits;                                   // the last position's
        std::int64_t greedy = 0;                                      // first largest logit
        std::vector<std::vector<std::vector<std::int64_t>>> routing;  // [layer][position][k]
        // Per layer, the last position's router scores of its k-th and (k+1)-th expert apart, in
        // steps of the scores' precision at the k-th (bfloat16 steps in a bfloat16 run, float64
        // ulps otherwise); none when every expert is chosen. 0 is a tie the lower index won, and a
        // gap of a step or two is one that the run's own rounding may decide the other way.
        std::vector<std::optional<double>> routerBoundarySteps;
        std::map<std::int64_t, std::vector<SparseAttentionRow>> attentionRows;
        std::vector<std::vector<double>> layerOutputs;  // [layer] streams after the layer, [T, S*D]
    };

    // Throws std::runtime_error (or the platform's file and JSON errors) for what it cannot read.
    explicit Qwen4ModelReference(const std::string& containerFolder,
                                 Qwen4ReferenceFault fault = Qwen4ReferenceFault::none,
                                 Qwen4ReferenceActivations activations = Qwen4ReferenceActivations::float64);

    // Plants `plant` in every later forward pass (Kind::none takes it away).
    void plant(const Qwen4ReferencePlant& plant) { plant_ = plant; }

    // Every position of `tokens` from position 0.
    Forward forward(const std::vector<std::int64_t>& tokens) const;
    // The forward pass of the prompt, then greedy continuations of `steps` tokens (each step
    // recomputes the whole sequence); the tokens chosen.
    std::vector<std::int64_t> greedyTokens(const std::vector<std::int64_t>& prompt, std::int64_t steps) const;

    std::int64_t vocabulary() const { return vocabulary_; }
    std::int64_t layers() const { return static_cast<std::int64_t>(layerKinds_.size()); }
    std::int64_t streamWidth() const { return streams_ * hidden_; }

private:
    struct Stored;
    struct Matrix {
        std::int64_t rows = 0, cols = 0;
        std::vector<double> values;
    };
    std::vector<std::uint8_t> tensorBytes(const std::string& name) const;
    // Bytes [begin, begin + count) of a tensor's values, across its tiles.
    std::vector<std::uint8_t> tensorBytes(const std::string& name, std::int64_t begin, std::int64_t count) const;
    std::vector<double> plain(const std::string& name) const;
    // Dequantised once, then kept.
    const Matrix& affine(const std::string& module) const;
    // Rows [first, first + count) of a quantised module, dequantised when asked and not kept: the
    // routed experts are read this way, a layer's experts for the pass through that layer, so that a
    // large container's experts are never held dequantised all at once.
    // `bfloat16` dequantises in the scales' type (the embedding rows of a bfloat16 run).
    Matrix quantisedRows(const std::string& module, std::int64_t first, std::int64_t count,
                         bool bfloat16 = false) const;
    bool has(const std::string& name) const;

    std::string folder_;
    Qwen4ReferenceFault fault_ = Qwen4ReferenceFault::none;
    Qwen4ReferencePlant plant_;
    bool bfloat16_ = false;
    // The container's files, read by ranges when a tensor's bytes are asked for, so that a large
    // container is never held in memory whole.
    class File;
    std::map<std::string, std::shared_ptr<const File>> files_;
    std::map<std::string, std::shared_ptr<const Stored>> tensors_;
    mutable std::map<std::string, Matrix> dequantised_;
    std::string root_;
    std::string headModule_;
    std::int64_t hidden_ = 0, streams_ = 0, lowRank_ = 0, vocabulary_ = 0, experts_ = 0, topK_ = 0;
    std::int64_t expertIntermediate_ = 0, sharedIntermediate_ = 0;
    std::int64_t keyHeads_ = 0, valueHeads_ = 0, keyHeadDim_ = 0, valueHeadDim_ = 0, convKernel_ = 0;
    std::int64_t heads_ = 0, kvHeads_ = 0, headDim_ = 0, rotary_ = 0, indexerHeads_ = 0, indexerDim_ = 0;
    std::int64_t indexerBudget_ = 0, compressRatio_ = 0;
    std::int64_t pleKernel_ = 0, ngramSize_ = 0, headsPerNGram_ = 0, ngramEOS_ = 0;
    double eps_ = 1e-6, theta_ = 0;
    bool offsetOne_ = true, mergedInject_ = true, softmaxFirst_ = true, lowerTies_ = true;
    std::vector<bool> layerKinds_;  // true: sparse attention
    std::vector<std::int64_t> pleLayers_;
    std::vector<std::uint64_t> ngramModuli_, ngramOffsets_;
    std::vector<std::int64_t> ngramMultipliers_;
    std::string rowPageFile_;
};

}  // namespace corvane::qwenreference
