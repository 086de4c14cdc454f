/*
 * Merges a word the slow, plain way, one pair per full scan, and builds rank-file encoding on top
 * of it.
 */
#include "tokenizers/testing/RescanningMerge.hpp"

namespace corvane::tokenizertesting {

std::vector<std::string> rescanningMerge(
    const std::string& word,
    const std::function<std::optional<std::int64_t>(const std::string&, const std::string&)>& pairRank) {
    std::vector<std::string> parts;
    for (const char c : word) parts.emplace_back(1, c);
    while (parts.size() >= 2) {
        std::optional<std::int64_t> bestRank;
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto rank = pairRank(parts[i], parts[i + 1]);
            // The strict comparison keeps the first of equal ranks, so "aaa" with "aa" ranked
            // becomes "aa", "a".
            if (rank && (!bestRank || *rank < *bestRank)) {
                bestRank = rank;
                best = i;
            }
        }
        if (!bestRank) break;
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    return parts;
}

std::vector<std::int64_t> rescanningRankMerge(const std::unordered_map<std::string, std::int64_t>& ranks,
                                              const std::string& piece) {
    // The whole piece is looked up first because merging might never reach it: with only "abc"
    // ranked, no pair of single bytes would join, yet the answer is that one rank.
    if (const auto found = ranks.find(piece); found != ranks.end()) return {found->second};
    const auto parts = rescanningMerge(piece, [&](const std::string& left, const std::string& right) {
        const auto found = ranks.find(left + right);
        return found == ranks.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
    });
    std::vector<std::int64_t> ids;
    for (const auto& part : parts) {
        const auto found = ranks.find(part);
        // Unranked parts can only be single bytes, since a join needs a ranked result.
        ids.push_back(found == ranks.end() ? -1 : found->second);
    }
    return ids;
}

}  // namespace corvane::tokenizertesting
