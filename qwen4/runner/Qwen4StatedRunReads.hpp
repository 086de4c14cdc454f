// The bytes a Qwen4 turn read, by weight kind; each turn of a stated conversation reports one for
// its prefill and one per decode token.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::Qwen4StatedRun {

struct Reads {
    std::uint64_t layerDense = 0;
    std::uint64_t finalMixer = 0;
    std::uint64_t head = 0;
    std::uint64_t embedding = 0;
    std::uint64_t ngram = 0;
    std::uint64_t experts = 0;

    // The six together; absent when the sum leaves 64 bits.
    std::optional<std::uint64_t> checkedTotal() const;
    // The same sum; throws std::overflow_error when it leaves 64 bits.
    std::uint64_t total() const;

    friend bool operator==(const Reads&, const Reads&) = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Reads, layerDense, finalMixer, head, embedding, ngram, experts)

}  // namespace corvane::Qwen4StatedRun
