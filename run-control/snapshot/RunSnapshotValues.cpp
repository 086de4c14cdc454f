/*
 * Converts runner reports into the snapshot's display values and maps layer statuses to and from
 * text. Flow samples need both rates to be usable, while stall figures are always produced, with
 * zero standing in where a subtraction or division gives no usable result.
 */
#include "run-control/snapshot/RunSnapshotValues.hpp"

#include <array>
#include <charconv>

namespace corvane {

std::string FlowSample::id() const {
    if (sequence) return std::to_string(*sequence);
    std::array<char, 64> buffer{};
    const double seconds = secondsSinceReferenceDate(at);
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds);
    // to_chars writes no terminator, so the end pointer sets the length.
    return "legacy-" + std::string(buffer.data(), result.ptr);
}

std::optional<FlowSample> FlowSample::fromPayloadFlow(const RunPayloadFlowSample& sample) {
    const auto deterministic = sample.deterministicBytesPerSecond();
    const auto expert = sample.expertBytesPerSecond();
    if (!deterministic || !expert) return std::nullopt;
    return FlowSample{sample.sequence, sample.at, *deterministic, *expert};
}

StallAccounting StallAccounting::fromExpertTelemetry(const RunExpertTelemetry& expert) {
    StallAccounting stalls;
    stalls.wallSeconds = expert.phaseSeconds;
    stalls.computeWaitedOnIOSeconds = expert.ioWaitSeconds;
    // A wait of 3 seconds in a 2 second phase gives 0 compute, not -1. The parts then no longer
    // add up to the wall time, and clampedFraction returns nothing.
    stalls.computeSeconds = std::max(0.0, expert.phaseSeconds - expert.ioWaitSeconds);
    stalls.achievedBytesPerSecond =
        expert.ioWaitSeconds > 0 ? static_cast<double>(expert.bytesRead) / expert.ioWaitSeconds : 0.0;
    return stalls;
}

std::string_view rawValue(LayerCell::Status status) {
    switch (status) {
        case LayerCell::Status::pending:
            return "pending";
        case LayerCell::Status::staged:
            return "staged";
        case LayerCell::Status::computing:
            return "computing";
        case LayerCell::Status::done:
            return "done";
    }
    return "pending";
}

std::optional<LayerCell::Status> layerCellStatusFromRawValue(std::string_view text) {
    for (const auto status : {LayerCell::Status::pending, LayerCell::Status::staged, LayerCell::Status::computing,
                              LayerCell::Status::done}) {
        // Comparing through rawValue keeps both directions in step; the match is exact, including
        // case.
        if (rawValue(status) == text) return status;
    }
    return std::nullopt;
}

}  // namespace corvane
