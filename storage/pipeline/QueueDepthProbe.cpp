#include "storage/pipeline/QueueDepthProbe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

void to_json(nlohmann::ordered_json& json, const QueueDepthMeasurement& m) {
    json = nlohmann::ordered_json::object();
    json["queueDepth"] = m.queueDepth;
    json["readSizeBytes"] = m.readSizeBytes;
    json["engine"] = m.engine;
    json["route"] = m.route;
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
        if (depth > 1 && rate < best * (1 + options.rise)) break;
        m.queueDepth = depth;
        best = std::max(best, rate);
    }
    return m;
}

QueueDepthMeasurement measureQueueDepth(const std::string& path, std::int64_t readSizeBytes, ReadEngine engine,
                                        const QueueDepthProbeOptions& options) {
    std::string route;
    const IOMode mode = engine == ReadEngine::ring ? IOMode::dispatchio : IOMode::pread;
    bool usedRing = engine == ReadEngine::ring;
    QueueDepthMeasurement m = chooseQueueDepth(
        [&](std::int64_t depth) {
            const BenchmarkConfiguration configuration = BenchmarkConfiguration::uncachedRandomReads(
                path, readSizeBytes, depth, options.secondsPerStep, options.warmupSeconds, mode);
            const BenchmarkResult result = StorageBenchmark::run(configuration);
            if (mode == IOMode::dispatchio) usedRing = usedRing && StorageBenchmark::lastDispatchUsedRing();
            route = result.workload.cacheRoute;
            return result.io.wallSeconds > 0 ? static_cast<double>(result.io.bytesRead) / result.io.wallSeconds : 0.0;
        },
        options);
    m.readSizeBytes = readSizeBytes;
    m.engine = usedRing ? "io_uring" : "pread";
    m.route = route;
    return m;
}

QueueDepthMeasurement QueueDepthCalibration::depthFor(const std::string& path, std::int64_t readSizeBytes,
                                                      ReadEngine engine) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) throw StorageCoreError::posix("stat", path, errno);
    const auto key = std::make_tuple(static_cast<std::uint64_t>(facts.st_dev), readSizeBytes, static_cast<int>(engine));
    std::lock_guard guard(lock_);
    if (const auto found = known_.find(key); found != known_.end()) {
        latest_ = found->second;
        return found->second;
    }
    QueueDepthMeasurement m = measureQueueDepth(path, readSizeBytes, engine, options_);
    known_.emplace(key, m);
    latest_ = m;
    return m;
}

std::optional<QueueDepthMeasurement> QueueDepthCalibration::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

}  // namespace corvane
