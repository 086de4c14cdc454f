// How many reads to keep at the device: the queue depth where the storage benchmark's rate stops
// rising, measured over the files a run reads (uncached random reads spread over all of them, each
// in proportion to its size, at the run's read size, on the engine the pipeline uses). Every depth
// 1, 2, 4, ... is measured in interleaved rounds and judged by its median, so that a load that
// comes and goes while the device is measured moves every depth alike instead of one. A
// calibration remembers each volume's answer per read size and engine, so that only the first run
// of a runner pays for the measurement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

struct QueueDepthProbeOptions {
    // Each depth's measured seconds and warm-up, shared out over the rounds.
    double secondsPerStep = 0.25;
    double warmupSeconds = 0.05;
    std::int64_t largestDepth = 32;
    // A depth is worth going deeper from while some depth's rate beats its own by this fraction.
    double rise = 0.03;
    // Passes over the depths (shallow to deep, then back), each measuring every depth once.
    std::int64_t rounds = 5;
    bool operator==(const QueueDepthProbeOptions&) const = default;
};

struct QueueDepthMeasurement {
    struct Step {
        std::int64_t queueDepth = 0;
        double bytesPerSecond = 0;  // the median over the rounds
        // The rounds' highest rate less their lowest, over the median (0 for one round).
        double spread = 0;
        bool operator==(const Step&) const = default;
    };
    std::int64_t queueDepth = 1;  // the depth chosen
    std::int64_t readSizeBytes = 0;
    std::string engine;  // "io_uring" or "pread"
    std::string route;   // the benchmark's cache route
    std::vector<Step> steps;
    std::int64_t fileCount = 0;   // the files measured over
    std::uint64_t spanBytes = 0;  // and their bytes
    // The rate measured at `depth`; none when the climb did not measure it.
    std::optional<double> rateAt(std::int64_t depth) const;
    bool operator==(const QueueDepthMeasurement&) const = default;
};

void to_json(nlohmann::ordered_json& json, const QueueDepthMeasurement& measurement);

// One benchmark step: bytes per second at `depth`. The probe's seam for tests.
using QueueDepthStep = std::function<double(std::int64_t depth)>;

// The step at `depth` of the rates one depth's rounds gave: their median and spread.
QueueDepthMeasurement::Step medianStep(std::int64_t depth, std::vector<double> rates);

// The knee of the rates `step` gives at depths 1, 2, 4, ... up to the largest, each asked once a
// round (depths rising in the first round, falling in the next, ...) and taken at its median: the
// shallowest depth whose median no depth's beats by `rise` or more. The rule looks at the whole
// curve, so neither a flat step before a later rise nor a dip after one moves the choice.
QueueDepthMeasurement chooseQueueDepth(const QueueDepthStep& step, const QueueDepthProbeOptions& options);

// The size a step reads for reads of `readSizeBytes`: whole 4 KiB blocks, at least one, as the
// pipeline widens its reads, so that the step can read around the page cache with O_DIRECT (a
// size the device cannot read directly would be measured through the cache instead).
std::int64_t directReadSize(std::int64_t readSizeBytes);

// One storage benchmark step over `paths` (uncached random reads of directReadSize(readSizeBytes)
// at `depth`, the reads' places drawn from the benchmark's seed advanced by `sample`, so that
// repeated steps read different blocks): bytes per second (none when no read ended in the window,
// a device too busy to answer in it), the cache route and whether io_uring served it. Throws
// StorageCoreError (for reads that failed too).
struct SpanReadRate {
    double bytesPerSecond = 0;
    std::string route;
    bool usedRing = false;
};
SpanReadRate measureSpanReadRate(const std::vector<std::string>& paths, std::int64_t readSizeBytes, std::int64_t depth,
                                 double seconds, double warmupSeconds, ReadEngine engine, std::uint64_t sample = 0);

// Measures with the storage benchmark over `paths` (the largest at least one read long). Throws
// StorageCoreError, invalidArgument when no read ended in any step's window.
QueueDepthMeasurement measureQueueDepth(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                        ReadEngine engine, const QueueDepthProbeOptions& options = {});

class QueueDepthCalibration {
public:
    explicit QueueDepthCalibration(QueueDepthProbeOptions options = {}) : options_(options) {}

    // The depth for reads of `readSizeBytes` over `paths` (a run's files, on the volume of the
    // first): measured on the first ask for that volume, size and engine, remembered afterwards.
    // Throws what the measurement throws (StorageCoreError; invalidArgument for no paths).
    QueueDepthMeasurement depthFor(const std::vector<std::string>& paths, std::int64_t readSizeBytes,
                                   ReadEngine engine);
    // The depth over one file.
    QueueDepthMeasurement depthFor(const std::string& path, std::int64_t readSizeBytes, ReadEngine engine) {
        return depthFor(std::vector<std::string>{path}, readSizeBytes, engine);
    }

    // Takes `measurement` (made elsewhere by the same rule, a model-span anchor's climb say) as the
    // answer for `paths`' volume, `readSizeBytes` and `engine`, in place of any earlier one, so that
    // a run asking afterwards reads at the depth that measurement chose. Throws StorageCoreError
    // (stat; invalidArgument for no paths).
    void remember(const std::vector<std::string>& paths, std::int64_t readSizeBytes, ReadEngine engine,
                  QueueDepthMeasurement measurement);

    // What the last depthFor gave; none before the first (or while it measures).
    std::optional<QueueDepthMeasurement> latest() const;

private:
    using Key = std::tuple<std::uint64_t, std::int64_t, int>;  // volume, read size, engine
    static Key keyFor(const std::vector<std::string>& paths, std::int64_t readSizeBytes, ReadEngine engine);

    QueueDepthProbeOptions options_;
    mutable std::mutex lock_;  // held while measuring: one measurement of a volume at a time
    std::map<Key, QueueDepthMeasurement> known_;
    std::optional<QueueDepthMeasurement> latest_;
};

}  // namespace corvane
