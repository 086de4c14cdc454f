// The float64 reference of the whole DeepSeek V4.1 backbone over a generated artifact folder:
// embedding, for every block the Engram (rows from the reference's own hashing), the
// hyper-connection mixing around attention and the routed and shared experts, then the final norm
// and the head. The model is causal, so a sequence is fed incrementally: each extension computes
// the new positions' per-token work and re-runs the whole-sequence attention references over every
// block's stored attention inputs. Values are rounded to bfloat16 where the model keeps its
// residual stream and branch outputs in bfloat16.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "deepseek-v41/reference/V41ArtifactFiles.hpp"
#include "deepseek-v41/reference/V41Matrix.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"
#include "deepseek-v41/reference/V41ReferenceEngramHash.hpp"
#include "deepseek-v41/reference/V41ReferenceGeometry.hpp"

namespace corvane::v41reference {

// A fault the reference can be told to make, so that a check can show it notices one: routed
// experts 0 and 1 trading weights in every block, or the final norm losing its weight.
enum class V41ReferenceFault { none, swappedExperts, droppedNorm };

// A small fault planted in one block, so that a tight check can show it notices one: one routed
// expert's w2 times 1.02, the block's two branch norms' epsilon times a factor, or two experts
// trading weights.
struct V41PlantedFault {
    enum class Kind { none, scaledExpert, normEpsilon, swappedPair };
    Kind kind = Kind::none;
    std::int64_t block = 0;
    std::int64_t expert = 0;    // scaledExpert, swappedPair
    std::int64_t other = 0;     // swappedPair
    double epsilonFactor = 10;  // normEpsilon
};

struct V41NetworkOptions {
    // Activations entering the expert projections pass the FP8 round trip first (else exactly).
    bool referenceFP8Activations = true;
    V41ReferenceFault fault = V41ReferenceFault::none;
    // Blocks after the candidate source select within its candidate mask (off: without any mask, so
    // that a check can show the mask changes what it compares).
    bool candidateMask = true;
    V41PlantedFault planted = {};
};

// What a sequence has fed so far.
struct V41NetworkState {
    std::vector<std::int64_t> ids;
    std::vector<Matrix> attentionInputs;                 // per block, [positions, hidden]: the normed attention input
    std::vector<double> logits;                          // of the last position
    double smallestRouterMargin = 0;                     // over every block and position fed
    double smallestIndexMargin = 0;                      // over every block's index choice of the last extension
    std::vector<std::vector<std::int64_t>> lastChoices;  // per block, the last fed position's experts
};

class V41NetworkReference {
public:
    V41NetworkReference(const std::filesystem::path& folder, V41NetworkOptions options);

    const V41ReferenceGeometry& geometry() const noexcept { return geometry_; }

    V41NetworkState start() const;
    // Feeds `ids` at the next positions; the state's logits become the last new id's.
    void extend(V41NetworkState& state, const std::vector<std::int64_t>& ids) const;

    // The stream entering block `block` for a whole sequence, [positions · multiplicity, hidden]
    // (test access to one block's input); block = layers gives the stream after the last block.
    Matrix streamBefore(const std::vector<std::int64_t>& ids, std::int64_t block) const;

private:
    struct BlockWeights;
    const BlockWeights& block(std::int64_t b) const;
    Matrix runBlocks(V41NetworkState& state, const std::vector<std::int64_t>& ids, std::int64_t stopBefore,
                     std::vector<double>* finalPre) const;
    Matrix feedForward(std::int64_t b, const Matrix& x, double& smallestMargin,
                       std::vector<std::int64_t>& lastChoice) const;

    std::filesystem::path folder_;
    V41NetworkOptions options_;
    V41ReferenceGeometry geometry_;
    V41ReferenceEngramHash hash_;
    V41ArtifactFiles files_;
    Matrix embedding_, head_;
    std::vector<double> finalNorm_;
    mutable std::vector<std::shared_ptr<const BlockWeights>> blocks_;  // loaded on first use
};

// Greedy generation: the prompt, then `steps` ids each chosen from the previous logits. With
// `forced` (at least `steps` ids) forced[k] is fed after step k instead of the chosen id.
struct V41GreedyRun {
    std::vector<std::int64_t> ids;            // the chosen ids, one per step + 1
    std::vector<std::vector<double>> logits;  // the logits each id was chosen from
    std::vector<double> topMargins;           // per choice: (top-1 − top-2) / max |logit|
    double smallestRouterMargin = 0;
    double smallestIndexMargin = 0;
};
// The lowest index among equal maxima; throws on a non-finite logit.
std::int64_t greedyChoice(const std::vector<double>& logits);
V41GreedyRun runGreedy(const V41NetworkReference& reference, const std::vector<std::int64_t>& prompt,
                       std::int64_t steps, const std::vector<std::int64_t>& forced = {});

}  // namespace corvane::v41reference
