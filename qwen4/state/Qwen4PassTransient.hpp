// How many bytes of short-lived arrays one Qwen4 forward pass of T tokens can hold at its peak,
// beside resident weights, pools and state: a closed form per phase of the pass, from the model
// configuration alone, for the runner's memory plan.
//
// Terms are computed exactly; a term that leaves 64 bits, or comes out negative (sizes no valid
// configuration has), is UINT64_MAX, and every sum saturates there, so a plan built on such an
// estimate never fits.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct Qwen4PassTransient {
    std::int64_t tokens = 0;
    std::int64_t context = 0;  // max(stated context, tokens)
    std::uint64_t streamBytes = 0;
    std::uint64_t embeddingBytes = 0;
    std::uint64_t mixerBytes = 0;
    std::uint64_t updateBytes = 0;
    std::uint64_t gatedDeltaNetBytes = 0;
    std::uint64_t sparseAttentionBytes = 0;
    std::uint64_t feedForwardBytes = 0;
    std::uint64_t pleBytes = 0;
    // The output head over the pass's last row: its logits in the activation type, their float32
    // copy and the host vector they are read back into, beside the previous pass's host logits and
    // the pass's row reads, which its heap still holds.
    std::uint64_t headBytes = 0;
    std::uint64_t largestArrayBytes = 0;

    // `activationBytes` is the activation element width (2 for bfloat16, 4 for float32);
    // `residentExperts` when every routed expert is resident; `attentionScoreBytes` the bound on
    // one chunk of attention scores, which are priced at the chunk the attention really forms: at
    // most 4 x heads x context x tokens, and no more than the bound unless one token's row is
    // larger. `rowReadBytesPerToken` is what one token's row reads hold in host memory (its
    // embedding row and its n-gram pages); the pages read and the rows copied out of them are held
    // together, during the embedding and during a PLE block. Never throws.
    static Qwen4PassTransient estimate(const Qwen4Config& config, std::int64_t tokens, std::int64_t context,
                                       std::int64_t activationBytes, bool residentExperts,
                                       std::int64_t attentionScoreBytes, std::uint64_t rowReadBytesPerToken = 0);

    std::uint64_t gatedDeltaNetPhaseBytes() const;    // mixer + gated DeltaNet + update
    std::uint64_t sparseAttentionPhaseBytes() const;  // mixer + sparse attention + update
    std::uint64_t feedForwardPhaseBytes() const;      // mixer + feed-forward + update
    std::uint64_t headPhaseBytes() const;             // mixer + head
    // streamBytes + the largest of embedding, PLE, the four phase sums and the mixer.
    std::uint64_t peakBytes() const;

    friend bool operator==(const Qwen4PassTransient&, const Qwen4PassTransient&) = default;
};

// Keys are the field names, all required when decoded (StrictReadError names a missing key or a
// value of the wrong type or range).
Qwen4PassTransient decodeQwen4PassTransient(const StrictReader& reader);
void to_json(nlohmann::json& json, const Qwen4PassTransient& transient);
void from_json(const nlohmann::json& json, Qwen4PassTransient& transient);

}  // namespace corvane
