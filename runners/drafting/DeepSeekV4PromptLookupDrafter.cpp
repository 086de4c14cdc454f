/*
 * Keeps the token sequence and, for each order, a table from an n-gram to where it last began with
 * a token after it. Appending updates the tables, and a proposal only looks up the current suffix
 * in them. With orders 3 and 2 and the tokens 7 8 9 7 8, the suffix 9 7 8 is not found, but 7 8 is
 * found at 0, so 9 is proposed with order 2.
 */
#include "runners/drafting/DeepSeekV4PromptLookupDrafter.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvane {

std::size_t DeepSeekV4PromptLookupDrafter::NGramHash::operator()(const NGram& gram) const noexcept {
    std::size_t seed = std::hash<std::size_t>{}(gram.ids.size());
    for (const std::int64_t id : gram.ids) {
        seed ^= std::hash<std::int64_t>{}(id) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    }
    return seed;
}

DeepSeekV4PromptLookupDrafter::DeepSeekV4PromptLookupDrafter(std::vector<std::int64_t> orders)
    : orders_(std::move(orders)) {
    for (const std::int64_t order : orders_) {
        if (order < 1) {
            throw std::invalid_argument("a prompt-lookup order must be at least 1, not " + std::to_string(order));
        }
        // Creates an empty table for the order, so the at() in proposal finds one.
        lastOccurrence_[order];
    }
}

DeepSeekV4PromptLookupDrafter::NGram DeepSeekV4PromptLookupDrafter::gram(std::size_t start, std::size_t length) const {
    const auto first = sequence_.begin() + static_cast<std::ptrdiff_t>(start);
    return NGram{std::vector<std::int64_t>(first, first + static_cast<std::ptrdiff_t>(length))};
}

void DeepSeekV4PromptLookupDrafter::append(std::int64_t tokenID) {
    sequence_.push_back(tokenID);
    const std::size_t n = sequence_.size();
    for (const std::int64_t order : orders_) {
        const auto k = static_cast<std::uint64_t>(order);
        // Skipping when k equals n matters too: no full n-gram precedes the new token yet, and n -
        // k - 1 would wrap around.
        if (k >= n) continue;
        // The k tokens just before the new one, starting at n - k - 1.
        const std::size_t start = n - static_cast<std::size_t>(k) - 1;
        // Overwriting the earlier start is what makes the latest occurrence win.
        lastOccurrence_[order][gram(start, static_cast<std::size_t>(k))] = static_cast<std::int64_t>(start);
    }
}

void DeepSeekV4PromptLookupDrafter::append(std::span<const std::int64_t> tokenIDs) {
    // Goes token by token so that the n-grams inside the span enter the tables as well.
    for (const std::int64_t tokenID : tokenIDs) append(tokenID);
}

std::optional<DeepSeekV4PromptLookupDrafter::Proposal> DeepSeekV4PromptLookupDrafter::proposal() const {
    const std::size_t n = sequence_.size();
    for (const std::int64_t order : orders_) {
        const auto k = static_cast<std::uint64_t>(order);
        if (k >= n) continue;
        const auto& table = lastOccurrence_.at(order);
        const auto found = table.find(gram(n - static_cast<std::size_t>(k), static_cast<std::size_t>(k)));
        if (found == table.end()) continue;
        // The stored start plus k is the position of the token that followed that occurrence.
        const auto next = static_cast<std::size_t>(found->second) + static_cast<std::size_t>(k);
        if (next < n) return Proposal{sequence_[next], order};
    }
    return std::nullopt;
}

}  // namespace corvane
