#include "tokenizers/bpe/RankedPairs.hpp"

#include <string_view>

namespace corvane::bpe {

PairTable rankedPairs(const ByteStringMap<std::int64_t>& ranks) {
    PairTable pairs;  // grows with the pairs found, which may be far fewer than the ranks
    for (const auto& [token, joined] : ranks) {
        const std::string_view bytes = token;
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            const auto left = ranks.find(bytes.substr(0, cut));
            if (left == ranks.end()) continue;
            const auto right = ranks.find(bytes.substr(cut));
            if (right == ranks.end()) continue;
            pairs.insert(left->second, right->second, Merge{joined, joined});
        }
    }
    return pairs;
}

}  // namespace corvane::bpe
