// Windows cut at the end of sequence, odd multipliers and the XOR chain over n-gram orders.
#include "qwen4/operators/Qwen4NGramHasher.hpp"

#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {
namespace {

// Hashes each new token together with the ids before it into rows of one table. A fresh context is
// filled with end-of-sequence ids, so even the first token has a full window. rows puts the
// context ahead of the tokens and stores the last n-1 ids back at the end, so a sequence split
// over several calls gives the same rows as one call.
[[noreturn]] void refuse(std::string message) { throw Qwen4Error(Qwen4Error::NGram{std::move(message)}); }

}  // namespace

Qwen4NGramContext Qwen4NGramContext::make(const Qwen4NGramGeometry& geometry) {
    return Qwen4NGramContext{
        std::vector<std::int64_t>(static_cast<size_t>(geometry.ngramSize - 1), geometry.eosTokenID)};
}

std::vector<std::vector<std::uint64_t>> Qwen4NGramHasher::rows(std::span<const std::int64_t> tokens,
                                                               Qwen4NGramContext& context) const {
    const auto& g = geometry_;
    const auto n = static_cast<size_t>(g.ngramSize);
    const auto H = static_cast<size_t>(g.headsPerNGram);
    const std::int64_t eos = g.eosTokenID;
    if (context.ids.size() != n - 1) {
        refuse("the context holds " + std::to_string(context.ids.size()) + " ids, the hash reads " +
               std::to_string(n - 1));
    }
    const auto check = [&](std::int64_t id) {
        // The unsigned comparison also catches negative ids, since -1 turns into the largest
        // 64-bit value.
        if (static_cast<std::uint64_t>(id) >= static_cast<std::uint64_t>(g.vocabularySize)) {
            refuse("token id " + std::to_string(id) + " is outside the vocabulary of " +
                   std::to_string(g.vocabularySize));
        }
    };
    for (const auto id : tokens) check(id);
    for (const auto id : context.ids) check(id);

    std::vector<std::int64_t> q = context.ids;
    q.insert(q.end(), tokens.begin(), tokens.end());
    std::vector<std::vector<std::uint64_t>> out;
    out.reserve(tokens.size());
    std::vector<std::int64_t> window(n), products(n);
    // Starts at the first new token; the n-1 entries before it serve only as history.
    for (size_t p = n - 1; p < q.size(); ++p) {
        window[0] = q[p];
        window[1] = q[p - 1];
        // The window runs newest first, and everything older than an end of sequence becomes one
        // too. With n = 4 and q = {5, eos, 7, 8} the last window is {8, 7, eos, eos}, so 5 has no
        // influence.
        for (size_t k = 2; k < n; ++k) window[k] = window[k - 1] == eos ? eos : q[p - k];
        for (size_t k = 0; k < n; ++k) {
            const std::int64_t m = g.multipliers[k];
            if (__builtin_mul_overflow(window[k], m, &products[k]) || products[k] < 0) {
                refuse("token " + std::to_string(window[k]) + " times " + std::to_string(m) + " leaves Int64");
            }
        }
        std::vector<std::uint64_t> rows;
        rows.reserve((n - 1) * H);
        auto x = static_cast<std::uint64_t>(products[0] ^ products[1]);
        for (size_t k = 1; k < n; ++k) {
            // x already holds products 0 and 1 when k is 1; each later order extends the same
            // chain by one older token.
            if (k >= 2) x ^= static_cast<std::uint64_t>(products[k]);
            for (size_t h = 0; h < H; ++h) {
                // With H = 2, order 3 (k = 2) and head 1 use entry 3; the offset shifts the
                // remainder to that head's place in the table.
                const size_t i = (k - 1) * H + h;
                rows.push_back(x % g.headVocabularySizes[i] + g.headOffsets[i]);
            }
        }
        out.push_back(std::move(rows));
    }
    // This is the only write to the context and follows every refusal.
    if (!tokens.empty()) context.ids.assign(q.end() - static_cast<std::ptrdiff_t>(n - 1), q.end());
    return out;
}

}  // namespace corvane
