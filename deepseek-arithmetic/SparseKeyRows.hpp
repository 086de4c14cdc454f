// The key-row list of one token of DeepSeek's sparse attention (V4 and V4.1 alike): its entries
// name rows of the shared key/value cache, −1 names none, and no row may be named twice.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace corvane {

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
