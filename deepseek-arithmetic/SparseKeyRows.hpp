// The arguments of DeepSeek's sparse attention (V4 and V4.1 alike): queries, the shared key/value
// rows, sinks and scale that fit together, the key-row list of one token, whose entries name rows
// of the shared key/value cache, −1 naming none, no row named twice, and the token loop both
// attentions run their own softmax in.
#pragma once

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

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

// The attention [T, H, D] float32 of queries [T, H, D], token by token: zeros [H, D] for a token
// whose key rows rowsOf(t) (any grouping with empty()) name none, else attend(rowsOf(t), q) with q
// the token's queries [H, D] as float32.
template <typename RowsOf, typename Attend>
tensor::array eachSparseToken(const tensor::array& queries, std::size_t tokens, RowsOf&& rowsOf, Attend&& attend) {
    std::vector<tensor::array> outputs;
    outputs.reserve(tokens);
    for (std::size_t t = 0; t < tokens; ++t) {
        const auto rows = rowsOf(t);
        if (rows.empty()) {
            outputs.push_back(tensor::zeros({queries.shape(1), queries.shape(2)}, tensor::float32));
            continue;
        }
        const auto i = static_cast<std::int64_t>(t);
        outputs.push_back(
            attend(rows, tensor::astype(tensor::squeeze(rowRange(queries, i, i + 1), 0), tensor::float32)));
    }
    return tensor::stack(outputs, 0);
}

}  // namespace corvane
