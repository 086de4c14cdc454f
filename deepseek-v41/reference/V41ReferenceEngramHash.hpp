// The reference's own Engram hashing over a generated artifact's geometry ("generator.json"): each
// position's class window (its own class and the classes before it, the pad token's class before
// the sequence start) folded by the layer's multipliers and XOR, one row per column (order, head)
// as the column's offset plus the hash modulo its prime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace corvane::v41reference {

struct V41ReferenceEngramHash {
    std::vector<std::int64_t> layerIDs;
    std::int64_t maxNgramSize = 0;
    std::int64_t headsPerNgram = 0;
    std::vector<std::vector<std::int64_t>> multipliers;  // per layer, per class back
    std::vector<std::vector<std::int64_t>> primes;       // per layer, per column
    std::vector<std::vector<std::int64_t>> offsets;      // per layer, per column
    std::vector<std::int32_t> classes;                   // per token id
    std::int64_t padTokenID = 0;

    // Throws std::runtime_error when the folder's generator.json has no usable Engram record.
    static V41ReferenceEngramHash read(const std::filesystem::path& folder);

    // Rows of every position of a sequence starting at position 0: [position][layer][column].
    std::vector<std::vector<std::vector<std::int64_t>>> rows(const std::vector<std::int64_t>& ids) const;
};

}  // namespace corvane::v41reference
