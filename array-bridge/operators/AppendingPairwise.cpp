/*
 * Builds new rows from the pairs both lists have, keeping order and duplicates: {1, 2} with {2, 9}
 * gives {1, 2, 2, 9}. If either list is empty, so is the result.
 */
#include "array-bridge/operators/AppendingPairwise.hpp"

#include <algorithm>

namespace corvane {

std::vector<std::vector<std::int64_t>> appendingPairwise(const std::vector<std::vector<std::int64_t>>& a,
                                                         const std::vector<std::vector<std::int64_t>>& b) {
    const std::size_t count = std::min(a.size(), b.size());
    std::vector<std::vector<std::int64_t>> joined(count);
    for (std::size_t i = 0; i < count; ++i) {
        joined[i].reserve(a[i].size() + b[i].size());
        joined[i].insert(joined[i].end(), a[i].begin(), a[i].end());
        joined[i].insert(joined[i].end(), b[i].begin(), b[i].end());
    }
    return joined;
}

}  // namespace corvane
