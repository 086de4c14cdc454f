// The arithmetic of a chat's reply ceiling: how many new tokens a Qwen4 chat may state when its
// floor rung fits a number of positions, and how a prepared ceiling is bounded by the runner.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

// positions − max(prompt tokens, 1) + 1, limited to 0...runner maximum and raised to at least 1;
// 1 when no position count could be planned. Overflow-checked.
std::int64_t qwen4ResponseTokenCeiling(std::optional<std::int64_t> positionsThatFit, std::int64_t promptTokens,
                                       std::int64_t runnerMaximum);

// A prepared ceiling's answer limited to the runner maximum; 1 when it is below 1.
std::int64_t boundedResponseTokenCeiling(std::int64_t prepared, std::int64_t runnerMaximum);

}  // namespace corvane
