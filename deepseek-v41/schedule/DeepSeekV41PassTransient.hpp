// The transient memory of one V4.1 forward pass, estimated from the configuration alone: a
// closed-form byte count per phase of the pass (stream, embedding, mixing, expansion, attention
// projections, index scores, sparse attention, experts, Engram, head) and the host-side bytes, and
// the peak the phases imply. A run's memory plan evaluates it for the pass sizes it will use.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace corvane {

struct DeepSeekV41Config;

struct DeepSeekV41PassTransient {
    std::int64_t tokens = 0;   // ids in the pass
    std::int64_t context = 0;  // positions attended: the larger of tokens and the given context
    std::int64_t keys = 0;     // compressed key rows attended
    std::uint64_t streamBytes = 0;
    std::uint64_t embeddingBytes = 0;
    std::uint64_t mixBytes = 0;
    std::uint64_t expandBytes = 0;
    std::uint64_t attentionProjectionBytes = 0;
    std::uint64_t indexScoreBytes = 0;
    std::uint64_t sparseAttentionBytes = 0;
    std::uint64_t feedForwardBytes = 0;
    std::uint64_t engramBytes = 0;
    std::uint64_t headBytes = 0;
    std::uint64_t hostBytes = 0;

    // `continues`: the pass follows earlier positions and also attends to the carried window.
    // Throws DeepSeekV41Error (configuration) for a negative size or context, or a count beyond
    // 64 bits, rather than returning a clamped estimate.
    static DeepSeekV41PassTransient estimate(const DeepSeekV41Config& config, std::int64_t tokens, std::int64_t context,
                                             bool continues);

    // attentionProjectionBytes + max(indexScoreBytes, sparseAttentionBytes).
    std::uint64_t attentionBytes() const;
    // streamBytes + the two largest of the seven phase terms.
    std::uint64_t peakBytes() const;
    // peakBytes + hostBytes.
    std::uint64_t totalBytes() const;

    friend bool operator==(const DeepSeekV41PassTransient&, const DeepSeekV41PassTransient&) = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV41PassTransient, tokens, context, keys, streamBytes, embeddingBytes,
                                   mixBytes, expandBytes, attentionProjectionBytes, indexScoreBytes,
                                   sparseAttentionBytes, feedForwardBytes, engramBytes, headBytes, hostBytes)

}  // namespace corvane
