/*
 * Measures how fast a set of files can be read and packs the result for JSON or for a queue-depth
 * calibration. measureModelSpanAnchor sums the files and picks the largest, gets a best depth from
 * chooseQueueDepth or rates the one it was given, and then rates the calibrated depth and the
 * largest file alone. Its steps all go through one lambda, which advances the sample number and
 * gathers the engine and route as it goes. Cancellation gives no anchor, while failures throw.
 */
#include "storage/pipeline/ModelSpanAnchor.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

namespace {

// One body serves both JSON types: ordered_json keeps the keys in the order written here, while
// json sorts them by name.
template <typename Json>
void encodeAnchor(Json& json, const ModelSpanAnchor& a) {
    json = Json::object();
    json["readSizeBytes"] = a.readSizeBytes;
    json["fileCount"] = a.fileCount;
    json["spanBytes"] = a.spanBytes;
    json["engine"] = a.engine;
    json["route"] = a.route;
    Json steps = Json::array();
    for (const auto& step : a.steps) {
        Json entry = Json::object();
        entry["queueDepth"] = step.queueDepth;
        entry["bytesPerSecond"] = step.bytesPerSecond;
        entry["spread"] = step.spread;
        steps.push_back(std::move(entry));
    }
    json["steps"] = std::move(steps);
    json["bestQueueDepth"] = a.bestQueueDepth;
    json["bytesPerSecond"] = a.bytesPerSecond;
    json["calibratedQueueDepth"] = a.calibratedQueueDepth;
    json["calibratedBytesPerSecond"] = a.calibratedBytesPerSecond;
    json["oneFilePath"] = a.oneFilePath;
    json["oneFileBytesPerSecond"] = a.oneFileBytesPerSecond;
}

// Unlike the size count in measureQueueDepth, a file that cannot be examined throws here, so
// spanBytes covers every path.
std::uint64_t fileBytes(const std::string& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) throw StorageCoreError::posix("stat", path, errno);
    return facts.st_size > 0 ? static_cast<std::uint64_t>(facts.st_size) : 0;
}

}  // namespace

// The read size carried over is the widened one from directReadSize, and steps holds a single
// entry when the best depth was given.
QueueDepthMeasurement ModelSpanAnchor::climb() const {
    QueueDepthMeasurement m;
    m.queueDepth = bestQueueDepth;
    m.readSizeBytes = readSizeBytes;
    m.engine = engine;
    m.route = route;
    m.steps = steps;
    m.fileCount = fileCount;
    m.spanBytes = spanBytes;
    return m;
}

void to_json(nlohmann::ordered_json& json, const ModelSpanAnchor& anchor) { encodeAnchor(json, anchor); }
void to_json(nlohmann::json& json, const ModelSpanAnchor& anchor) { encodeAnchor(json, anchor); }

std::optional<ModelSpanAnchor> measureModelSpanAnchor(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                                      std::optional<std::int64_t> calibratedQueueDepth,
                                                      const ModelSpanAnchorOptions& options,
                                                      const std::function<bool()>& cancelled) {
    if (paths.empty()) throw StorageCoreError::invalidArgument("a read span needs at least one file");
    ModelSpanAnchor anchor;
    anchor.readSizeBytes = directReadSize(readSizeBytes);
    anchor.fileCount = static_cast<std::int64_t>(paths.size());
    std::uint64_t largest = 0;
    for (const std::string& path : paths) {
        const std::uint64_t bytes = fileBytes(path);
        anchor.spanBytes += bytes;
        // The first path is taken even at zero bytes, so a span of empty files still names one;
        // among equal sizes the earlier file stays.
        if (bytes > largest || anchor.oneFilePath.empty()) {
            largest = bytes;
            anchor.oneFilePath = path;
        }
    }
    bool stopped = false;
    bool usedRing = options.engine == ReadEngine::ring;
    const auto rounds = std::max<std::int64_t>(options.rounds, 1);
    // One second over five rounds gives windows of 0.2 s, so a depth gets the same measured time
    // whatever the round count.
    const double seconds = options.secondsPerStep / static_cast<double>(rounds);
    const double warmup = options.warmupSeconds / static_cast<double>(rounds);
    std::uint64_t sample = 0;
    const auto measure = [&](const std::vector<std::string>& span, std::int64_t depth, double stepSeconds) {
        const SpanReadRate rate =
            measureSpanReadRate(span, readSizeBytes, depth, stepSeconds, warmup, options.engine, sample++);
        usedRing = usedRing && rate.usedRing;
        anchor.route = rate.route;
        return rate.bytesPerSecond;
    };
    const QueueDepthStep step = [&](std::int64_t depth) {
        // A cancelled measurement ends the climb at once (no rate rises over nothing).
        if (stopped || (cancelled && cancelled())) {
            // The flag is sticky: chooseQueueDepth still asks for its remaining steps, and each
            // returns 0 without reading or asking cancelled again.
            stopped = true;
            return 0.0;
        }
        return measure(paths, depth, seconds);
    };
    QueueDepthMeasurement m;
    if (options.bestQueueDepth) {
        m.queueDepth = std::max<std::int64_t>(*options.bestQueueDepth, 1);
        std::vector<double> rates;
        for (std::int64_t round = 0; round < rounds; ++round) rates.push_back(step(m.queueDepth));
        m.steps.push_back(medianStep(m.queueDepth, std::move(rates)));
    } else {
        QueueDepthProbeOptions climb;
        climb.largestDepth = options.largestDepth;
        climb.rise = options.rise;
        climb.rounds = rounds;
        m = chooseQueueDepth(step, climb);
    }
    // Tested before the rates, because a cancel during the first step leaves them all 0, which
    // would otherwise be reported as an empty window.
    if (stopped) return std::nullopt;
    // Not one read ended in any window: there is no rate to anchor by.
    if (!(m.rateAt(m.queueDepth).value_or(0.0) > 0)) StorageBenchmark::refuseEmptyWindow({});
    anchor.steps = m.steps;
    anchor.bestQueueDepth = m.queueDepth;
    anchor.bytesPerSecond = m.rateAt(m.queueDepth).value_or(0.0);
    anchor.calibratedQueueDepth = std::max<std::int64_t>(calibratedQueueDepth.value_or(m.queueDepth), 1);
    // A depth already rated costs no new step: after a climb over 1, 2, 4, 8, 16 and 32, a
    // calibrated 8 is looked up, while 12 is measured in one window of the full secondsPerStep.
    // The best depth is always among the steps, so falling back to it never measures again.
    if (const auto known = m.rateAt(anchor.calibratedQueueDepth)) {
        anchor.calibratedBytesPerSecond = *known;
    } else {
        if (cancelled && cancelled()) return std::nullopt;
        anchor.calibratedBytesPerSecond = measure(paths, anchor.calibratedQueueDepth, options.secondsPerStep);
    }
    if (cancelled && cancelled()) return std::nullopt;
    // The lambda overwrites the route, so the span's own is kept aside and put back after the
    // one-file step. The engine has no such copy: a one-file step served without the ring turns it
    // to pread.
    const std::string route = anchor.route;
    anchor.oneFileBytesPerSecond = measure({anchor.oneFilePath}, anchor.calibratedQueueDepth, options.secondsPerStep);
    anchor.route = route;
    anchor.engine = usedRing ? "io_uring" : "pread";
    return anchor;
}

}  // namespace corvane
