#include "tokenizers/bpe/RankedPairs.hpp"

#include <string_view>

namespace corvane::bpe {

namespace {

// A pair's joined bytes are the two parts' bytes, so each pair has one merge whatever the order
// the ranked strings are visited in. `rankOf` gives a pointer to a ranked string's rank or null.
template <typename RankOf>
void addCuts(PairTable& pairs, std::string_view bytes, std::int64_t joined, RankOf&& rankOf) {
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        const std::int64_t* left = rankOf(bytes.substr(0, cut));
        if (left == nullptr) continue;
        const std::int64_t* right = rankOf(bytes.substr(cut));
        if (right == nullptr) continue;
        pairs.insert(*left, *right, Merge{joined, joined});
    }
}

}  // namespace

PairTable rankedPairs(const ByteStringMap<std::int64_t>& ranks) {
    PairTable pairs;  // grows with the pairs found, which may be far fewer than the ranks
    const auto rankOf = [&](std::string_view bytes) -> const std::int64_t* {
        const auto found = ranks.find(bytes);
        return found == ranks.end() ? nullptr : &found->second;
    };
    for (const auto& [token, joined] : ranks) addCuts(pairs, token, joined, rankOf);
    return pairs;
}

PairTable rankedPairs(const ByteStringTable& ranks) {
    PairTable pairs;
    const auto rankOf = [&](std::string_view bytes) { return ranks.findValue(bytes); };
    for (std::size_t entry = 0; entry < ranks.size(); ++entry) {
        addCuts(pairs, ranks.bytesAt(entry), ranks.valueAt(entry), rankOf);
    }
    return pairs;
}

}  // namespace corvane::bpe
