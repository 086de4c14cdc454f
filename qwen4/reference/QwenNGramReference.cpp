// Plain loops of the n-gram hash and the PLE block.
#include "qwen4/reference/QwenNGramReference.hpp"

#include <cmath>
#include <utility>

#include "qwen4/reference/QwenOperatorReference.hpp"

namespace corvane::qwenreference {
namespace {

// Turns token n-grams into embedding rows and turns the embeddings of such rows into a gated,
// convolved update of the streams. ngramHash derives the moduli, offsets and multipliers of one
// table; ngramRows applies them to a sequence and must get the same n and heads, since both index
// the moduli by order and head. pleDelta then works on embeddings looked up by the caller. Its
// convolution history travels in the caller's state vector, so successive pieces of a sequence
// must be passed in order.
bool prime(std::uint64_t v) {
    if (v < 2) return false;
    for (std::uint64_t d = 2; d * d <= v; ++d) {
        if (v % d == 0) return false;
    }
    return true;
}

// The canonical SplitMix64 step: advance by the golden gamma, then mix.
std::uint64_t splitMix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}  // namespace

NGramHash ngramHash(std::int64_t V, std::int64_t n, std::int64_t heads, std::int64_t base, std::int64_t seed,
                    std::int64_t table) {
    NGramHash hash;
    const std::int64_t L = heads * (n - 1);
    std::uint64_t candidate = static_cast<std::uint64_t>(base);
    // Each table takes the next L primes after those of the tables before it. From base 10 with L
    // = 4, table 0 gets 11, 13, 17, 19 with offsets 0, 11, 24, 41, and table 1 gets 23, 29, 31, 37
    // with offsets starting again at 0.
    std::int64_t skip = table * L;
    std::uint64_t total = 0;
    while (static_cast<std::int64_t>(hash.moduli.size()) < L) {
        if (prime(candidate)) {
            if (skip > 0) {
                --skip;
            } else {
                hash.moduli.push_back(candidate);
                hash.offsets.push_back(total);
                total += candidate;
            }
        }
        ++candidate;
    }
    const std::uint64_t limit = 9223372036854775807ull / static_cast<std::uint64_t>(V);
    // Keeps id * multiplier within a signed 64-bit integer for ids below V: a multiplier is at
    // most 2m - 1, which is below limit. For larger V, m is 1, which avoids a modulo by zero and
    // makes each multiplier 1.
    const std::uint64_t m = static_cast<std::uint64_t>(V) <= 4611686018427387903ull ? limit / 2 : 1;
    std::uint64_t x =
        static_cast<std::uint64_t>(seed) + 10007ull * static_cast<std::uint64_t>(table) + 0x9E3779B97F4A7C15ull;
    for (std::int64_t i = 0; i < n; ++i)
        hash.multipliers.push_back(static_cast<std::int64_t>(2 * (splitMix64(x) % m) + 1));
    return hash;
}

std::vector<std::vector<std::uint64_t>> ngramRows(const NGramHash& hash, std::int64_t n, std::int64_t heads,
                                                  std::int64_t eos, const std::vector<std::int64_t>& sequence) {
    // The n - 1 leading end tokens give the first positions a full window.
    std::vector<std::int64_t> q(static_cast<size_t>(n - 1), eos);
    q.insert(q.end(), sequence.begin(), sequence.end());
    std::vector<std::vector<std::uint64_t>> out;
    for (size_t p = static_cast<size_t>(n - 1); p < q.size(); ++p) {
        std::vector<std::int64_t> w{q[p]};
        bool cut = false;
        for (std::int64_t k = 1; k < n; ++k) {
            // Once an end token turns up in the history, everything older reads as eos too, so no
            // n-gram reaches across a boundary. With n = 4 and the sequence 5, eos, 7, 8, the
            // window at 8 is 8, 7, eos, eos. The current token being eos does not cut its own
            // history.
            const std::int64_t id = cut ? eos : q[p - static_cast<size_t>(k)];
            w.push_back(id);
            cut = id == eos;
        }
        std::vector<std::uint64_t> rows;
        for (std::int64_t order = 2; order <= n; ++order) {
            std::uint64_t x = 0;
            for (std::int64_t k = 0; k < order; ++k) {
                x ^= static_cast<std::uint64_t>(w[static_cast<size_t>(k)]) *
                     static_cast<std::uint64_t>(hash.multipliers[static_cast<size_t>(k)]);
            }
            for (std::int64_t h = 0; h < heads; ++h) {
                // Rows of order 2 come first, then order 3 and so on. The offset moves each head
                // into its own range of the table: modulus 19 with offset 41 yields rows 41 to 59.
                const auto i = static_cast<size_t>((order - 2) * heads + h);
                rows.push_back(x % hash.moduli[i] + hash.offsets[i]);
            }
        }
        out.push_back(rows);
    }
    return out;
}

std::vector<double> pleDelta(const PLEBlock& b, const std::vector<double>& hidden,
                             const std::vector<double>& embeddings, std::vector<double>& state, bool bfloat16) {
    const auto round = [bfloat16](double v) { return bfloat16 ? roundToBFloat16(v) : v; };
    const auto rounded = [bfloat16](std::vector<double> v) { return roundedToBFloat16(std::move(v), bfloat16); };
    const std::int64_t S = b.streams, D = b.hidden, W = S * D, K = b.kernel, Z = b.dilation * (K - 1);
    const std::int64_t T = static_cast<std::int64_t>(hidden.size()) / W;
    const auto keys = roundedRMSNorm(rounded(matmulTransposed(embeddings, b.keyProjection, b.embed)), W, b.normKey,
                                     b.offsetOne, D, b.eps, bfloat16);
    const auto value = rounded(matmulTransposed(embeddings, b.valueProjection, b.embed));
    const auto query = roundedRMSNorm(hidden, W, b.normQuery, b.offsetOne, D, b.eps, bfloat16);
    std::vector<double> u(static_cast<size_t>(T * W));
    for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t s = 0; s < S; ++s) {
            double score = 0;
            for (std::int64_t d = 0; d < D; ++d) score += round(keys[t * W + s * D + d] * query[t * W + s * D + d]);
            // In bfloat16 the divisor and the floor are bfloat16 values too.
            score = round(round(score) / round(std::sqrt(static_cast<double>(D))));
            const double root = round(std::sqrt(std::max(std::abs(score), round(1e-6))));
            // A signed square root softens large scores: 4 gives sigmoid(2), about 0.88, and -4
            // about 0.12. A score of exactly 0 skips the floor and gives 0.5.
            const double gate = round(sigmoid(score > 0 ? root : score < 0 ? -root : 0.0));
            for (std::int64_t d = 0; d < D; ++d) u[t * W + s * D + d] = round(gate * value[t * D + d]);
        }
    }
    const auto c = roundedRMSNorm(u, W, b.normConv, b.offsetOne, D, b.eps, bfloat16);
    // An empty state means the start of a sequence and stands for Z rows of zeros; otherwise it
    // must hold Z * W values. Window row Z + t is position t.
    std::vector<double> window = state.empty() ? std::vector<double>(static_cast<size_t>(Z * W), 0.0) : state;
    window.insert(window.end(), c.begin(), c.end());
    std::vector<double> out(static_cast<size_t>(T * W));
    for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t ch = 0; ch < W; ++ch) {
            double y = 0;
            for (std::int64_t j = 0; j < K; ++j)
                y += round(b.convolution[ch * K + j]) * window[(t + j * b.dilation) * W + ch];
            y = round(y);
            // The residual is the gated value u before its norm, while the convolution saw the
            // normed one.
            out[t * W + ch] = round(u[t * W + ch] + round(y * round(sigmoid(y))));
        }
    }
    // Keeps the last Z normed rows for the next call; when T is below Z, some rows of the earlier
    // state stay in it.
    state.assign(window.end() - Z * W, window.end());
    return out;
}

}  // namespace corvane::qwenreference
