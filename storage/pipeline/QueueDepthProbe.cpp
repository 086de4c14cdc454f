/*
 * Finds a queue depth worth reading at by timing short benchmark steps, and remembers the answer.
 * measureQueueDepth hands chooseQueueDepth a step function built on measureSpanReadRate;
 * chooseQueueDepth runs it over the depths, reduces each depth's rates with medianStep and picks
 * one, and measureQueueDepth then adds the engine, route and span. QueueDepthCalibration keeps the
 * results in a map under one mutex, which also guards the latest answer, and it accepts results
 * measured elsewhere.
 */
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
        json["steps"].push_back(
            {{"queueDepth", step.queueDepth}, {"bytesPerSecond", step.bytesPerSecond}, {"spread", step.spread}});
    }
}

// Rates of 90, 100 and 110 give a median of 100 and a spread of 0.2; an even count takes the mean
// of the middle two. No rates, or a median of 0, leave the spread at 0, which avoids dividing by
// zero.
QueueDepthMeasurement::Step medianStep(std::int64_t depth, std::vector<double> rates) {
    QueueDepthMeasurement::Step step{depth, 0, 0};
    if (rates.empty()) return step;
    std::sort(rates.begin(), rates.end());
    const std::size_t middle = rates.size() / 2;
    step.bytesPerSecond = rates.size() % 2 == 1 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
    if (step.bytesPerSecond > 0) step.spread = (rates.back() - rates.front()) / step.bytesPerSecond;
    return step;
}

QueueDepthMeasurement chooseQueueDepth(const QueueDepthStep& step, const QueueDepthProbeOptions& options) {
    const std::int64_t largest =
        std::clamp<std::int64_t>(options.largestDepth, 1, ReadPipelineConfiguration::maximumQueueDepth);
    std::vector<std::int64_t> depths;
    // Doubling stops at the last power of two within the limit, so a largest depth of 20 measures
    // 1, 2, 4, 8 and 16. The lower clamp of 1 keeps the list from being empty.
    for (std::int64_t depth = 1; depth <= largest; depth *= 2) depths.push_back(depth);
    // Rising, then falling, ...: a load that grows or fades over the measurement weighs on the
    // shallow and the deep depths alike.
    std::vector<std::vector<double>> rates(depths.size());
    const std::int64_t rounds = std::max<std::int64_t>(options.rounds, 1);
    for (std::int64_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < depths.size(); ++i) {
            // With six depths, the second round starts at index 5 and ends at index 0; each rate
            // is still filed under its own depth.
            const std::size_t at = round % 2 == 0 ? i : depths.size() - 1 - i;
            rates[at].push_back(step(depths[at]));
        }
    }
    QueueDepthMeasurement m;
    double best = 0;
    for (std::size_t i = 0; i < depths.size(); ++i) {
        m.steps.push_back(medianStep(depths[i], std::move(rates[i])));
        best = std::max(best, m.steps.back().bytesPerSecond);
    }
    // The shallowest depth nothing rises over (the best one does, unless every rate is nothing).
    m.queueDepth = 1;
    for (const QueueDepthMeasurement::Step& s : m.steps) {
        // With a rise of 0.03 and medians of 100, 200 and 205 at depths 1, 2 and 4, best is 205:
        // depth 1 is passed over because 205 reaches 103, and depth 2 is chosen because 205 falls
        // short of 206. When every rate is 0 no step is chosen here and the depth stays 1, which
        // callers recognise by its zero rate.
        if (!(best >= s.bytesPerSecond * (1 + options.rise))) {
            m.queueDepth = s.queueDepth;
            break;
        }
    }
    return m;
}

// Only an exact match counts; nothing is interpolated between measured depths.
std::optional<double> QueueDepthMeasurement::rateAt(std::int64_t depth) const {
    for (const Step& step : steps) {
        if (step.queueDepth == depth) return step.bytesPerSecond;
    }
    return std::nullopt;
}

// A size of 5000 becomes 8192, and anything up to 4096, zero and negatives included, becomes 4096.
// Where rounding up gives no value, the size is rounded down, so it is still whole blocks.
std::int64_t directReadSize(std::int64_t readSizeBytes) {
    constexpr std::int64_t block = 4096;
    if (readSizeBytes <= block) return block;
    return roundUp(readSizeBytes, block).value_or(readSizeBytes / block * block);
}

SpanReadRate measureSpanReadRate(const std::vector<std::string>& paths, std::int64_t readSizeBytes, std::int64_t depth,
                                 double seconds, double warmupSeconds, ReadEngine engine, std::uint64_t sample) {
    if (paths.empty()) throw StorageCoreError::invalidArgument("a read span needs at least one file");
    const IOMode mode = engine == ReadEngine::ring ? IOMode::dispatchio : IOMode::pread;
    BenchmarkConfiguration configuration = BenchmarkConfiguration::uncachedRandomReads(
        paths.front(), directReadSize(readSizeBytes), depth, seconds, warmupSeconds, mode);
    configuration.seed += sample;
    configuration.morePaths.assign(paths.begin() + 1, paths.end());
    const StorageBenchmark::MeasuredReads reads = StorageBenchmark::measureReads(configuration);
    // A window no read ended in is a step at no rate (a device too busy to answer in it), unless
    // the reads failed.
    if (reads.accounting.errorCount > 0) StorageBenchmark::refuseEmptyWindow(reads.accounting);
    SpanReadRate rate;
    rate.bytesPerSecond =
        reads.measuredSeconds > 0 ? static_cast<double>(reads.accounting.bytesRead) / reads.measuredSeconds : 0.0;
    rate.route = reads.route;
    rate.usedRing = mode == IOMode::dispatchio && StorageBenchmark::lastDispatchUsedRing();
    return rate;
}

QueueDepthMeasurement measureQueueDepth(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                        ReadEngine engine, const QueueDepthProbeOptions& options) {
    std::string route;
    bool usedRing = engine == ReadEngine::ring;
    // Clamped as in chooseQueueDepth, so the shares of time match the rounds it runs: 0.25 s over
    // 5 rounds is 0.05 s a step.
    const auto rounds = static_cast<double>(std::max<std::int64_t>(options.rounds, 1));
    std::uint64_t sample = 0;
    QueueDepthMeasurement m = chooseQueueDepth(
        [&](std::int64_t depth) {
            const SpanReadRate rate = measureSpanReadRate(paths, readSizeBytes, depth, options.secondsPerStep / rounds,
                                                          options.warmupSeconds / rounds, engine, sample++);
            // A single step served without the ring makes the whole measurement count as pread.
            usedRing = usedRing && rate.usedRing;
            route = rate.route;
            return rate.bytesPerSecond;
        },
        options);
    // Not one read ended in any window: there is no rate to choose by.
    if (!(m.rateAt(m.queueDepth).value_or(0.0) > 0)) StorageBenchmark::refuseEmptyWindow({});
    m.readSizeBytes = readSizeBytes;
    m.engine = usedRing ? "io_uring" : "pread";
    m.route = route;
    m.fileCount = static_cast<std::int64_t>(paths.size());
    for (const std::string& path : paths) {
        struct stat facts {};
        // A file that cannot be examined adds nothing to spanBytes but still counts in fileCount.
        if (::stat(path.c_str(), &facts) == 0 && facts.st_size > 0)
            m.spanBytes += static_cast<std::uint64_t>(facts.st_size);
    }
    return m;
}

// Only the first path's device enters the key, and the engine is the one asked for, even when the
// steps were served by pread.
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
    // Held through the measurement, so a second caller with the same key waits and then finds the
    // answer instead of competing for the device. A measurement that throws stores nothing, and
    // the next call measures again.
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

// Leaves latest_ alone, which changes only when depthFor gives an answer.
void QueueDepthCalibration::remember(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                     ReadEngine engine, QueueDepthMeasurement measurement) {
    const Key key = keyFor(paths, readSizeBytes, engine);
    std::lock_guard guard(lock_);
    known_.insert_or_assign(key, std::move(measurement));
}

// Waits for a measurement in progress, because depthFor holds the lock throughout.
std::optional<QueueDepthMeasurement> QueueDepthCalibration::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

}  // namespace corvane
