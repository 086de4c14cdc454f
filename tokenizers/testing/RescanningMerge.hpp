// Test support: byte-pair merging by rank written out longhand, as the reference the heap merge is
// checked against: after every merge, every neighbouring pair is looked at again and the
// lowest-ranked one (the leftmost among equal ranks) is merged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::tokenizertesting {

// The ranks of `piece` after merging; the whole piece's rank when it has one. Parts without a
// rank are given -1.
std::vector<std::int64_t> rescanningRankMerge(const std::map<std::string, std::int64_t>& ranks,
                                              const std::string& piece);

}  // namespace corvane::tokenizertesting
