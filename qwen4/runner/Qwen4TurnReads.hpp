// The bytes a Qwen4 model read, by weight kind: the running totals a turn model reports and the
// difference the run engine takes between two of them.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct Qwen4TurnReads {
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

    friend bool operator==(const Qwen4TurnReads&, const Qwen4TurnReads&) = default;
};

// Keys are the field names, all required when decoded (StrictReadError names a missing key or a
// value that is not a whole number in range).
void to_json(nlohmann::json& json, const Qwen4TurnReads& reads);
Qwen4TurnReads decodeQwen4TurnReads(const StrictReader& reader);
void from_json(const nlohmann::json& json, Qwen4TurnReads& reads);

}  // namespace corvane
