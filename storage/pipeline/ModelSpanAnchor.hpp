// The limit a decode's reads are judged by: uncached random reads over the model's own expert files
// (the whole span the decode reads, each file in proportion to its size, at the decode's read size)
// at the device's best depth, the shallowest up to 32 that no depth beats by 3 % (each depth's rate
// the median of interleaved rounds, as the queue-depth calibration measures); beside it the rate at
// the depth the run was calibrated to, and the older figure over one file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/pipeline/QueueDepthProbe.hpp"

namespace corvane {

struct ModelSpanAnchor {
    std::int64_t readSizeBytes = 0;
    std::int64_t fileCount = 0;
    std::uint64_t spanBytes = 0;
    std::string engine;  // "io_uring" or "pread"
    std::string route;   // the benchmark's cache route
    // The climb: the median rates at depths 1, 2, 4, ... up to the largest (the best depth alone
    // when an earlier measurement chose it).
    std::vector<QueueDepthMeasurement::Step> steps;
    std::int64_t bestQueueDepth = 0;
    double bytesPerSecond = 0;  // at bestQueueDepth: the anchor
    // The run's calibrated depth and the span's rate there.
    std::int64_t calibratedQueueDepth = 0;
    double calibratedBytesPerSecond = 0;
    // The older anchor: uncached random reads of one file (the largest) at the calibrated depth.
    std::string oneFilePath;
    double oneFileBytesPerSecond = 0;
    // The climb as a queue-depth measurement whose choice is the best depth: what a calibration
    // remembers so that a run reads at the depth this anchor reports.
    QueueDepthMeasurement climb() const;
    bool operator==(const ModelSpanAnchor&) const = default;
};

void to_json(nlohmann::ordered_json& json, const ModelSpanAnchor& anchor);
void to_json(nlohmann::json& json, const ModelSpanAnchor& anchor);

struct ModelSpanAnchorOptions {
    double secondsPerStep = 1.0;
    double warmupSeconds = 0.2;
    ReadEngine engine = ReadEngine::ring;
    // The climb's rule, as the queue-depth calibration keeps it; the step's seconds and warm-up
    // are shared out over the rounds, as there.
    std::int64_t largestDepth = QueueDepthProbeOptions{}.largestDepth;
    double rise = QueueDepthProbeOptions{}.rise;
    std::int64_t rounds = QueueDepthProbeOptions{}.rounds;
    // The best depth an earlier measurement over the same span chose (a bench's, before its runs):
    // measured alone, in the rounds, in place of the climb, so that every measurement of a bench
    // reports the one depth its runs read at. None: the climb chooses.
    std::optional<std::int64_t> bestQueueDepth;
};

// Measures the anchor over `paths` at `readSizeBytes` (a file shorter than one read adds nothing to
// the span) with `calibratedQueueDepth` the run's depth (none: the run is to read at the best depth
// this measurement finds, which is then its calibrated depth too); `cancelled` is asked before each step, and
// a true answer ends the measurement with no anchor. Throws StorageCoreError as the benchmark does
// (invalidArgument for no paths, or when no read ended in any step's window).
std::optional<ModelSpanAnchor> measureModelSpanAnchor(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                                      std::optional<std::int64_t> calibratedQueueDepth,
                                                      const ModelSpanAnchorOptions& options = {},
                                                      const std::function<bool()>& cancelled = {});

}  // namespace corvane
