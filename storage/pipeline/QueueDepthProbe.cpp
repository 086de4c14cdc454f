#include "storage/pipeline/QueueDepthProbe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

void to_json(nlohmann::ordered_json& json, const QueueDepthMeasurement& m) {
    json = nlohmann::ordered_json::object();
    json["queueDepth"] = m.queueDepth;
    json["readSizeBytes"] = m.readSizeBytes;
    json["engine"] = m.engine;
    json["route"] = m.route;
    json["fileCount"] = m.fileCount;
    json["spanBytes"] = m.spanBytes;
    json["steps"] = nlohmann::ordered_json::array();
    for (const auto& step : m.steps) {
        json["steps"].push_back({{"queueDepth", step.queueDepth}, {"bytesPerSecond", step.bytesPerSecond}});
    }
}

QueueDepthMeasurement chooseQueueDepth(const QueueDepthStep& step, const QueueDepthProbeOptions& options) {
    QueueDepthMeasurement m;
    const std::int64_t largest =
        std::clamp<std::int64_t>(options.largestDepth, 1, ReadPipelineConfiguration::maximumQueueDepth);
    double best = 0;
    for (std::int64_t depth = 1; depth <= largest; depth *= 2) {
        const double rate = step(depth);
        m.steps.push_back({depth, rate});
        const bool rises = depth == 1 || rate >= best * (1 + options.rise);
        if (rises) m.queueDepth = depth;
        if (!rises && !options.climbsPastAFlatStep) break;
        best = std::max(best, rate);
    }
    return m;
}

std::optional<double> QueueDepthMeasurement::rateAt(std::int64_t depth) const {
    for (const Step& step : steps) {
        if (step.queueDepth == depth) return step.bytesPerSecond;
    }
    return std::nullopt;
}

std::int64_t directReadSize(std::int64_t readSizeBytes) {
    constexpr std::int64_t block = 4096;
    if (readSizeBytes <= block) return block;
    return roundUp(readSizeBytes, block).value_or(readSizeBytes / block * block);
}

SpanReadRate measureSpanReadRate(const std::vector<std::string>& paths, std::int64_t readSizeBytes, std::int64_t depth,
                                 double seconds, double warmupSeconds, ReadEngine engine) {
    if (paths.empty()) throw StorageCoreError::invalidArgument("a read span needs at least one file");
    const IOMode mode = engine == ReadEngine::ring ? IOMode::dispatchio : IOMode::pread;
    BenchmarkConfiguration configuration = BenchmarkConfiguration::uncachedRandomReads(
        paths.front(), directReadSize(readSizeBytes), depth, seconds, warmupSeconds, mode);
    configuration.morePaths.assign(paths.begin() + 1, paths.end());
    const BenchmarkResult result = StorageBenchmark::run(configuration);
    SpanReadRate rate;
    rate.bytesPerSecond =
        result.io.wallSeconds > 0 ? static_cast<double>(result.io.bytesRead) / result.io.wallSeconds : 0.0;
    rate.route = result.workload.cacheRoute;
    rate.usedRing = mode == IOMode::dispatchio && StorageBenchmark::lastDispatchUsedRing();
    return rate;
}

QueueDepthMeasurement measureQueueDepth(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                        ReadEngine engine, const QueueDepthProbeOptions& options) {
    std::string route;
    bool usedRing = engine == ReadEngine::ring;
    QueueDepthMeasurement m = chooseQueueDepth(
        [&](std::int64_t depth) {
            const SpanReadRate rate =
                measureSpanReadRate(paths, readSizeBytes, depth, options.secondsPerStep, options.warmupSeconds, engine);
            usedRing = usedRing && rate.usedRing;
            route = rate.route;
            return rate.bytesPerSecond;
        },
        options);
    m.readSizeBytes = readSizeBytes;
    m.engine = usedRing ? "io_uring" : "pread";
    m.route = route;
    m.fileCount = static_cast<std::int64_t>(paths.size());
    for (const std::string& path : paths) {
        struct stat facts {};
        if (::stat(path.c_str(), &facts) == 0 && facts.st_size > 0)
            m.spanBytes += static_cast<std::uint64_t>(facts.st_size);
    }
    return m;
}

QueueDepthCalibration::Key QueueDepthCalibration::keyFor(const std::vector<std::string>& paths,
                                                         std::int64_t readSizeBytes, ReadEngine engine) {
    if (paths.empty()) throw StorageCoreError::invalidArgument("a read span needs at least one file");
    struct stat facts {};
    if (::stat(paths.front().c_str(), &facts) != 0) throw StorageCoreError::posix("stat", paths.front(), errno);
    return {static_cast<std::uint64_t>(facts.st_dev), readSizeBytes, static_cast<int>(engine)};
}

QueueDepthMeasurement QueueDepthCalibration::depthFor(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                                      ReadEngine engine) {
    const Key key = keyFor(paths, readSizeBytes, engine);
    std::lock_guard guard(lock_);
    if (const auto found = known_.find(key); found != known_.end()) {
        latest_ = found->second;
        return found->second;
    }
    QueueDepthMeasurement m = measureQueueDepth(paths, readSizeBytes, engine, options_);
    known_.emplace(key, m);
    latest_ = m;
    return m;
}

void QueueDepthCalibration::remember(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                     ReadEngine engine, QueueDepthMeasurement measurement) {
    const Key key = keyFor(paths, readSizeBytes, engine);
    std::lock_guard guard(lock_);
    known_.insert_or_assign(key, std::move(measurement));
}

std::optional<QueueDepthMeasurement> QueueDepthCalibration::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

}  // namespace corvane
