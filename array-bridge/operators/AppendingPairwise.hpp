// Joins two lists of index lists row by row (a[i] followed by b[i]), as attention layers join a
// query's window rows and its compressed rows; the longer list's tail is dropped.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

std::vector<std::vector<std::int64_t>> appendingPairwise(const std::vector<std::vector<std::int64_t>>& a,
                                                         const std::vector<std::vector<std::int64_t>>& b);

}  // namespace corvane
