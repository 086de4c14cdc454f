// The Qwen4 n-gram hash: each new token with up to n-1 tokens before it (cut at an end of
// sequence) gives, per n-gram order and head, one row of the n-gram table; the last n-1 ids are
// carried from pass to pass in a context.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qwen4/ngram/Qwen4NGramGeometry.hpp"

namespace corvane {

struct Qwen4NGramContext {
    std::vector<std::int64_t> ids;  // the last n-1 token ids, oldest first

    // n-1 copies of the geometry's end-of-sequence id.
    static Qwen4NGramContext make(const Qwen4NGramGeometry& geometry);
    friend bool operator==(const Qwen4NGramContext&, const Qwen4NGramContext&) = default;
};

class Qwen4NGramHasher {
public:
    explicit Qwen4NGramHasher(Qwen4NGramGeometry geometry) : geometry_(std::move(geometry)) {}

    // Per new token, its (n-1)*H table rows: all heads of order 2, then order 3, and so on. The
    // context advances by the tokens; on a refusal (Qwen4Error ngram) it is left as it was.
    std::vector<std::vector<std::uint64_t>> rows(std::span<const std::int64_t> tokens,
                                                 Qwen4NGramContext& context) const;

    const Qwen4NGramGeometry& geometry() const { return geometry_; }

private:
    Qwen4NGramGeometry geometry_;
};

}  // namespace corvane
