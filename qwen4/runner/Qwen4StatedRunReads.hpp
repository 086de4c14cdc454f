// The bytes a Qwen4 turn read, by weight kind; each turn of a stated conversation reports one for
// its prefill and one per decode token.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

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

// Keys are the field names, all required when decoded (StrictReadError names a missing key or a
// value that is not a whole number in range).
void to_json(nlohmann::json& json, const Reads& reads);
Reads decodeReads(const StrictReader& reader);
void from_json(const nlohmann::json& json, Reads& reads);

}  // namespace corvane::Qwen4StatedRun
