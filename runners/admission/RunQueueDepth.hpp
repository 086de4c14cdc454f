// The queue depth a run's read pipeline opens at when the run states none: the depth the storage
// benchmark measures over the run's files at the size of the reads it waits for most (the routed
// experts' tiles), else a family's fallback when there is nothing to measure over or the
// measurement fails; and the run log's line of the choice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/pipeline/QueueDepthProbe.hpp"

namespace corvane {

// The files the depth is measured over and the size of one read.
struct QueueDepthSpan {
    std::vector<std::string> paths;
    std::int64_t readSizeBytes = 0;
    // Keeps what the paths need open (descriptors behind "/proc/self/fd/N") until the measurement ends.
    std::shared_ptr<void> keepOpen;

    // The span over files the caller opened: each descriptor as "/proc/self/fd/N", all of them
    // closed once the span's last copy goes.
    static QueueDepthSpan overDescriptors(std::vector<int> descriptors, std::int64_t readSizeBytes);
};

struct RunQueueDepth {
    std::int64_t depth = 0;
    // Present when the depth was measured.
    std::optional<QueueDepthMeasurement> measurement;
    // What the span or the measurement threw, when the depth fell back for that.
    std::optional<std::string> failure;
};

// Measures with `calibration` over the span `span` gives, through the read ring. The fallback
// without a span (absent, no paths or no read size), and when `span` or the measurement throws.
RunQueueDepth measureRunQueueDepth(const std::function<std::optional<QueueDepthSpan>()>& span,
                                   QueueDepthCalibration& calibration, std::int64_t fallback);

// The run log's line of the choice: "queue depth N, where the storage benchmark's rate stops rising
// (<engine>, <read size> B reads: <depth>: <rate> GB/s, ...)" when it was measured, "queue depth N:
// the storage benchmark could not run (<failure>)" when it fell back for a failure; else none.
std::optional<std::string> runQueueDepthLine(const RunQueueDepth& chosen);

}  // namespace corvane
