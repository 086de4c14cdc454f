// When a Qwen4 pass needs each of its reads, as the read pipeline's priority (smaller is sooner):
// the pass's embedding rows first, then per layer its dense tensors, its n-gram pages and its
// routed experts, then the final mixer and the head windows in order; the next pass's reads after
// all of this pass's. So a layer's experts go before the next layer's dense tensors read ahead.
#pragma once

#include <cstdint>

namespace corvane::Qwen4ReadPriority {

// Room for 2^30 stages a pass; passes counted from 0.
inline constexpr std::int64_t passStride = std::int64_t{1} << 32;

inline constexpr std::int64_t embedding(std::int64_t pass) { return pass * passStride; }
inline constexpr std::int64_t layerDense(std::int64_t pass, std::int64_t layer) {
    return pass * passStride + 1 + 4 * layer;
}
inline constexpr std::int64_t ngram(std::int64_t pass, std::int64_t layer) { return layerDense(pass, layer) + 1; }
inline constexpr std::int64_t experts(std::int64_t pass, std::int64_t layer) { return layerDense(pass, layer) + 2; }
// `layers`: the number of layers of the model.
inline constexpr std::int64_t finalMixer(std::int64_t pass, std::int64_t layers) { return layerDense(pass, layers); }
inline constexpr std::int64_t headWindow(std::int64_t pass, std::int64_t layers, std::int64_t window) {
    return finalMixer(pass, layers) + 1 + window;
}

}  // namespace corvane::Qwen4ReadPriority
