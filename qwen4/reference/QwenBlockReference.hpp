// Float64 references of the Qwen4 gated residual mixer, the router under both arithmetics and
// the routed and shared experts, in plain loops over row-major doubles. `bfloat16` rounds every
// intermediate the operators hold in bfloat16 activations, as a cast would.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::qwenreference {

enum class MixerInject { separate, mergedIntoDown, none };

struct MixerOutput {
    std::vector<double> mixed;                 // [T, D]
    std::optional<std::vector<double>> gains;  // [T, S]
};

// x [T, S*D]; down [R, S*D]; up [S*D, r]; injectMatrix [S, S*D] (separate only).
MixerOutput mixer(const std::vector<double>& x, std::int64_t streams, std::int64_t hidden,
                  const std::vector<double>& normWeight, bool offsetOne, double eps, const std::vector<double>& down,
                  const std::vector<double>& up, std::int64_t lowRank, MixerInject inject,
                  const std::vector<double>& injectMatrix, bool bfloat16);

// residual [T, S*D] + gains[t, s] * branch [T, D] in each stream s (`bfloat16`: the product and
// the sum each rounded).
std::vector<double> mixerUpdate(const std::vector<double>& residual, const std::vector<double>& branch,
                                const std::vector<double>& gains, std::int64_t streams, std::int64_t hidden,
                                bool bfloat16 = false);

struct RouterChoice {
    std::vector<std::vector<std::int64_t>> ids;  // per position, best first
    std::vector<double> weights;                 // [T, k]
    std::vector<double> scores;                  // [T, E]
};

// x [T, H] against router [E, H]: softmax-then-top-k (probabilities, chosen renormalised) or
// top-k-then-softmax (logits, softmax of the chosen). Higher score first, equal by lower index.
// `bfloat16`: softmax-then-top-k rounds the logits, the probabilities, their sum over the chosen
// and the weights to bfloat16 (so that probabilities tie where bfloat16 ties them);
// top-k-then-softmax keeps float32 logits and weights.
RouterChoice route(const std::vector<double>& x, const std::vector<double>& router, std::int64_t hidden, std::int64_t k,
                   bool softmaxFirst, bool bfloat16 = false);

// One SiLU expert: down(silu(gate x) * up x), gate and up [I, H], down [H, I].
std::vector<double> expert(const std::vector<double>& x, const std::vector<double>& gate, const std::vector<double>& up,
                           const std::vector<double>& down, std::int64_t hidden, std::int64_t intermediate,
                           bool bfloat16);

}  // namespace corvane::qwenreference
