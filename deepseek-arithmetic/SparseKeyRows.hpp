// The arguments of DeepSeek's sparse attention (V4 and V4.1 alike): queries, the shared key/value
// rows, sinks and scale that fit together, and the key-row list of one token, whose entries name
// rows of the shared key/value cache, −1 naming none, no row named twice.
#pragma once

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

// Whether queries [T, H, D] (each extent positive), key/value rows [n ≥ 1, D], sinks [H], one
// key-row list per token (`lists` of them) and a finite positive scale fit together.
inline bool sparseAttentionArgumentsFit(const tensor::array& queries, const tensor::array& keyValues,
                                        const tensor::array& sinks, std::size_t lists, float scale) {
    return queries.ndim() == 3 && queries.shape(0) > 0 && queries.shape(1) > 0 && queries.shape(2) > 0 &&
           keyValues.ndim() == 2 && keyValues.shape(0) > 0 && keyValues.shape(1) == queries.shape(2) &&
           sinks.ndim() == 1 && sinks.shape(0) == queries.shape(1) &&
           lists == static_cast<std::size_t>(queries.shape(0)) && std::isfinite(scale) && scale > 0;
}

// visit(place, row) for each named row in list order, place being its index in the list. A row
// outside 0 ..< rows or named a second time goes to refuse(message), which throws.
template <typename Refuse, typename Visit>
void forEachSparseKeyRow(const std::vector<std::int64_t>& list, std::int64_t token, std::int64_t rows, Refuse&& refuse,
                         Visit&& visit) {
    std::set<std::int64_t> seen;
    for (std::size_t place = 0; place < list.size(); ++place) {
        const std::int64_t entry = list[place];
        if (entry == -1) continue;
        const auto named = [&] { return "token " + std::to_string(token) + " names KV row " + std::to_string(entry); };
        if (entry < 0 || entry >= rows) refuse(named() + ", outside the cache");
        if (!seen.insert(entry).second) refuse(named() + " more than once");
        visit(place, static_cast<std::int32_t>(entry));
    }
}

}  // namespace corvane
