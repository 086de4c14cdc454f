#include "tokenizers/testing/RescanningMerge.hpp"

namespace corvane::tokenizertesting {

std::vector<std::int64_t> rescanningRankMerge(const std::map<std::string, std::int64_t>& ranks,
                                              const std::string& piece) {
    if (const auto found = ranks.find(piece); found != ranks.end()) return {found->second};
    std::vector<std::string> parts;
    for (const char c : piece) parts.emplace_back(1, c);
    while (parts.size() >= 2) {
        std::int64_t bestRank = -1;
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto found = ranks.find(parts[i] + parts[i + 1]);
            if (found != ranks.end() && (bestRank < 0 || found->second < bestRank)) {
                bestRank = found->second;
                best = i;
            }
        }
        if (bestRank < 0) break;
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    std::vector<std::int64_t> ids;
    for (const auto& part : parts) {
        const auto found = ranks.find(part);
        ids.push_back(found == ranks.end() ? -1 : found->second);
    }
    return ids;
}

}  // namespace corvane::tokenizertesting
