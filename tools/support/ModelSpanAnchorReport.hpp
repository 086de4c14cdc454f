// The limit every decode bench divides by, measured and reported one way: the model-span anchor
// (uncached random reads over the model's expert files at the device's best depth, with the rate at
// the run's calibrated depth and the one-file figure beside it), taken before and after the runs,
// the faster measurement kept as the stricter limit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/pipeline/ModelSpanAnchor.hpp"

namespace corvane::tools {

// One measurement over `files` at `readSizeBytes`, about `anchorSeconds` per five steps of the climb;
// `calibratedQueueDepth` is the depth the runs read at (none: the best depth this measurement finds,
// which the runs are then given). `earlier` is the bench's first measurement, when this is a later
// one: its best depth is measured again, not climbed to afresh, so that the bench reports one depth.
// Throws StorageCoreError.
inline ModelSpanAnchor measureBenchAnchor(const std::vector<std::string>& files, std::int64_t readSizeBytes,
                                          std::optional<std::int64_t> calibratedQueueDepth, double anchorSeconds,
                                          const ModelSpanAnchor* earlier = nullptr) {
    ModelSpanAnchorOptions options;
    options.secondsPerStep = std::max(0.25, anchorSeconds / 5);
    options.warmupSeconds = std::min(0.5, options.secondsPerStep / 2);
    if (earlier) options.bestQueueDepth = earlier->bestQueueDepth;
    return *measureModelSpanAnchor(files, readSizeBytes, calibratedQueueDepth, options);
}

// The faster of the measurements (none: an empty anchor).
inline ModelSpanAnchor stricterAnchor(const std::vector<ModelSpanAnchor>& measurements) {
    if (measurements.empty()) return {};
    return *std::max_element(
        measurements.begin(), measurements.end(),
        [](const ModelSpanAnchor& a, const ModelSpanAnchor& b) { return a.bytesPerSecond < b.bytesPerSecond; });
}

// The report's "anchor": the stricter measurement's figures, the one-file anchor as a figure of
// its own, and every measurement.
inline nlohmann::ordered_json modelSpanAnchorReport(const std::vector<ModelSpanAnchor>& measurements) {
    const ModelSpanAnchor anchor = stricterAnchor(measurements);
    nlohmann::ordered_json report;
    report["tool"] = "storage benchmark, uncached random reads over the model's expert files at the best depth";
    report["bytesPerSecond"] = anchor.bytesPerSecond;
    report["bestQueueDepth"] = anchor.bestQueueDepth;
    report["readSizeBytes"] = anchor.readSizeBytes;
    report["fileCount"] = anchor.fileCount;
    report["spanBytes"] = anchor.spanBytes;
    report["engine"] = anchor.engine;
    report["route"] = anchor.route;
    report["calibratedQueueDepth"] = anchor.calibratedQueueDepth;
    report["calibratedBytesPerSecond"] = anchor.calibratedBytesPerSecond;
    report["oneFileAnchor"] = {{"path", anchor.oneFilePath},
                               {"queueDepth", anchor.calibratedQueueDepth},
                               {"bytesPerSecond", anchor.oneFileBytesPerSecond}};
    report["measurements"] = nlohmann::ordered_json::array();
    for (const ModelSpanAnchor& measured : measurements) report["measurements"].push_back(measured);
    return report;
}

}  // namespace corvane::tools
