// Drafting by prompt lookup: the next token is guessed by finding the sequence's current suffix
// earlier in the sequence and taking the token that followed its most recent earlier occurrence.
// The orders are the suffix lengths tried, in order; the first that matches wins. A suffix enters
// the table only once a further token follows it, so a proposal always points back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace corvane {

class DeepSeekV4PromptLookupDrafter {
public:
    struct NGram {
        std::vector<std::int64_t> ids;
        bool operator==(const NGram&) const = default;
    };
    // Combines the length, then each id in order.
    struct NGramHash {
        std::size_t operator()(const NGram& gram) const noexcept;
    };
    struct Proposal {
        std::int64_t tokenID = 0;
        std::int64_t order = 0;
        bool operator==(const Proposal&) const = default;
    };

    // std::invalid_argument for an order below 1 (a programming error).
    explicit DeepSeekV4PromptLookupDrafter(std::vector<std::int64_t> orders);

    void append(std::int64_t tokenID);
    void append(std::span<const std::int64_t> tokenIDs);
    // The token that followed the latest earlier occurrence of the longest-listed matching suffix.
    std::optional<Proposal> proposal() const;

    const std::vector<std::int64_t>& orders() const { return orders_; }
    const std::vector<std::int64_t>& sequence() const { return sequence_; }

    // The occurrence table follows from the orders and the sequence.
    bool operator==(const DeepSeekV4PromptLookupDrafter& other) const {
        return orders_ == other.orders_ && sequence_ == other.sequence_;
    }

private:
    NGram gram(std::size_t start, std::size_t length) const;

    std::vector<std::int64_t> orders_;
    std::vector<std::int64_t> sequence_;
    // For each order, each n-gram that a token has followed, to the start of its latest occurrence.
    std::map<std::int64_t, std::unordered_map<NGram, std::int64_t, NGramHash>> lastOccurrence_;
};

}  // namespace corvane
