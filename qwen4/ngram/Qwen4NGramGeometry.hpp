// The geometry of the Qwen4 n-gram hash: per head a prime modulus and the first table row it
// addresses, one odd multiplier per window position, and the table's row counts, all derived from
// the configuration's n-gram settings and a table index.
#pragma once

#include <cstdint>
#include <vector>

#include "model-config/qwen4/Qwen4Config.hpp"

namespace corvane {

struct Qwen4NGramGeometry {
    std::int64_t vocabularySize = 0;
    std::int64_t ngramSize = 0;
    std::int64_t headsPerNGram = 0;
    std::int64_t eosTokenID = 0;
    std::vector<std::uint64_t> headVocabularySizes;
    std::vector<std::uint64_t> headOffsets;
    std::vector<std::int64_t> multipliers;
    std::uint64_t rows = 0;
    std::uint64_t paddedRows = 0;

    friend bool operator==(const Qwen4NGramGeometry&, const Qwen4NGramGeometry&) = default;

    // Throws Qwen4Error (ngram) for sizes that cannot make a hash, an EOS outside the vocabulary,
    // or row sums beyond 64 bits.
    static Qwen4NGramGeometry make(const Qwen4Config& config, std::int64_t tableIndex);
    static Qwen4NGramGeometry make(std::int64_t vocabularySize, std::int64_t ngramSize, std::int64_t headsPerNGram,
                                   std::int64_t vocabularySizeBase, std::int64_t vocabularyDivisor, std::int64_t seed,
                                   std::int64_t eosTokenID, std::int64_t tableIndex);
};

}  // namespace corvane
