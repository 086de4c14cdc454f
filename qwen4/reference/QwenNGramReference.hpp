// Float64 and plain-integer references of the Qwen4 n-gram hash (primes by trial division,
// multipliers from the canonical SplitMix64 generator, windows cut at the end of sequence, XOR over
// the window per order) and of the PLE block with its dilated causal depthwise convolution.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::qwenreference {

struct NGramHash {
    std::vector<std::uint64_t> moduli;
    std::vector<std::uint64_t> offsets;
    std::vector<std::int64_t> multipliers;
};

NGramHash ngramHash(std::int64_t vocabulary, std::int64_t n, std::int64_t heads, std::int64_t base, std::int64_t seed,
                    std::int64_t table);

// The rows of every token of `sequence`, read as following n-1 end-of-sequence ids.
std::vector<std::vector<std::uint64_t>> ngramRows(const NGramHash& hash, std::int64_t n, std::int64_t heads,
                                                  std::int64_t eos, const std::vector<std::int64_t>& sequence);

struct PLEBlock {
    std::int64_t streams, hidden, embed, kernel, dilation;
    bool offsetOne;
    double eps;
    std::vector<double> keyProjection;    // [S*D, E]
    std::vector<double> valueProjection;  // [D, E]
    std::vector<double> normKey, normQuery, normConv;
    std::vector<double> convolution;  // [S*D, K]
};

// The block's contribution [T, S*D]; `state` [dilation*(K-1), S*D] (empty: zeros) is replaced by
// the last rows of the window. `bfloat16` rounds where the model's bfloat16 activations round:
// each projection and norm, each product, sum and step of the gate, the convolution, its SiLU and
// the sum.
std::vector<double> pleDelta(const PLEBlock& block, const std::vector<double>& hidden,
                             const std::vector<double>& embeddings, std::vector<double>& state, bool bfloat16 = false);

}  // namespace corvane::qwenreference
