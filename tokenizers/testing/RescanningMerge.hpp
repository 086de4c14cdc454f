// Test support: byte-pair merging written out longhand, as the reference the heap merges are
// checked against: after every merge, every neighbouring pair is looked at again and the
// lowest-ranked one (the leftmost among equal ranks) is merged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::tokenizertesting {

// The parts of `word` (one byte each at first) after merging; `pairRank` ranks two neighbouring
// parts, or gives nothing when they do not merge.
std::vector<std::string> rescanningMerge(
    const std::string& word,
    const std::function<std::optional<std::int64_t>(const std::string&, const std::string&)>& pairRank);

// Rank-file merging: the whole piece's rank when it has one; otherwise the parts that the ranks of
// joined byte strings leave, as ranks (-1 for a part without one).
std::vector<std::int64_t> rescanningRankMerge(const std::unordered_map<std::string, std::int64_t>& ranks,
                                              const std::string& piece);

}  // namespace corvane::tokenizertesting
