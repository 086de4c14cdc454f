// The lines a V4.1 run ends with (the headline is decodeRunHeadline), made from the run document
// and the few figures the document does not hold (the sentry's checks, the expert pool's host
// buffers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41RunPayload.hpp"

namespace corvane {

struct DeepSeekV41RunSummaryFigures {
    std::int64_t pinnedBlockCount = 0;
    bool pinsOutputHead = false;
    std::uint64_t pinnedBytes = 0;
    // The budget sentry's figures, read under its lock, and the allowance of the device policy.
    std::int64_t sentryChecks = 0;
    std::uint64_t worstOvershootBytes = 0;
    std::uint64_t overshootAllowanceBytes = 0;
    // Present only with a workload: the expert pool's host-buffer line, when there is one.
    std::optional<std::string> hostBufferLine;
};

// The summary lines in order: source, instruments, logits digest, gather and phase lines of the last
// pass, pins, footprint, budget checks, host buffers and retained host memory (with a workload),
// expert tiles, payload bytes, inference, thermal trail and teardown.
std::vector<std::string> deepSeekV41RunSummaryLines(const DeepSeekV41RunPayload& payload,
                                                    const DeepSeekV41RunSummaryFigures& figures);

}  // namespace corvane
