// Reads a tiny K3 checkpoint folder for the float64 reference without any of the system's readers:
// "config.json", the safetensors header and data (F32 as stored, BF16 as its 16 bits shifted up,
// MXFP4 pairs decoded nibble by nibble) and the routed experts from the expert unit's
// "manifest.json" and the CRVNTIL1 header fields of each container, read one expert at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/reference/K3ReferenceModel.hpp"

namespace corvane::k3reference {

struct ReferenceCheckpoint {
    ModelWeights weights;
    ModelSettings settings;
    std::int64_t vocabSize = 0;
};

// Throws std::runtime_error naming the file and the fault (missing tensor, unknown dtype, a
// container that is not 4-bit MXFP4 or is shorter than its header says).
ReferenceCheckpoint loadReferenceCheckpoint(const std::string& folder);

// A fault the reference can be told to make, so that a check can show it notices one: routed
// experts 0 and 1 trading weights in every MoE layer, or the final norm losing its weight.
enum class ReferenceFault { none, swappedExperts, droppedNorm };

// The checkpoint with `fault` planted in its weights.
void plantFault(ReferenceCheckpoint& checkpoint, ReferenceFault fault);

// The global tensors a published artifact stores in place of the checkpoint's: "embed_tokens.bin"
// and "lm_head.bin" (vocabulary x hidden BF16 values, row-major, no header) and "final.bin" (three
// 16 KiB units, each starting with hidden BF16 values: the final norm, then the output mix's norm
// and projection). The output mix's score is their product rounded to float32, as the runner forms
// it from the two vectors read as float32. A run of the artifact reads these, so its logits are
// compared with a reference that uses them. Throws std::runtime_error naming a file that is
// missing or of the wrong size.
void useArtifactGlobals(ReferenceCheckpoint& checkpoint, const std::string& globalsDirectory);

// Small faults a tight comparison must notice (each throws std::runtime_error for a layer or expert
// the checkpoint does not have): every weight of one routed expert's projection (1, 2 or 3 for w1,
// w2, w3) times `factor`, as a scale off by that factor would give; the norm epsilon of one layer's
// input and post-attention norms replaced; two routed experts of one layer trading weights.
void scaleExpertProjection(ReferenceCheckpoint& checkpoint, std::int64_t layer, std::int64_t expert, int projection,
                           double factor);
void setLayerNormEpsilon(ReferenceCheckpoint& checkpoint, std::int64_t layer, double epsilon);
void swapExperts(ReferenceCheckpoint& checkpoint, std::int64_t layer, std::int64_t first, std::int64_t second);

// A greedy run: the prompt's forward, then `steps` one-id forwards of the chosen ids.
struct ReferenceRun {
    std::vector<std::int64_t> prompt;
    std::vector<std::int64_t> greedyIds;                                         // one per forward
    std::vector<std::vector<double>> logits;                                     // per forward
    std::vector<std::vector<std::vector<std::vector<std::int64_t>>>> routedIds;  // per forward, MoE layer, row
    double minimumRoutingMargin = 0;  // over every forward (0 without MoE layers)
    double minimumTopGap = 0;         // smallest largest-minus-second logit over the forwards
    double largestLogitMagnitude = 0;
    std::vector<std::map<std::string, Matrix>> intermediates;  // per forward, when asked for
};

ReferenceRun runReferenceGreedy(const ReferenceCheckpoint& checkpoint, const std::vector<std::int64_t>& prompt,
                                std::int64_t steps, bool recordIntermediates = false);

// The run as the reference program prints it: "prompt", "greedy_ids", "logits" (per forward),
// "routed_ids" (per forward, MoE layer, row), "minimum_routing_margin", "minimum_top_gap" and
// "largest_logit_magnitude". Throws std::runtime_error for a value that is not finite.
nlohmann::json referenceRunJSON(const ReferenceRun& run);

}  // namespace corvane::k3reference
