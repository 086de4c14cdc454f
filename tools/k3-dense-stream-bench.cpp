// k3-dense-stream-bench: how well the K3 artifact source hides its dense-weight reads behind the
// model's compute. It writes a dense-heavy translated artifact (every layer a dense MLP, KDA and
// MLA attention, over 4 GiB by default) under a work folder, then decodes over it with the source
// reading around the page cache, at read-ahead depth 0 (serial) and depth 1 (the next layer staged
// on the stager's thread), several runs each, and deletes the artifact.
//
//   k3-dense-stream-bench [--work-dir DIR] [--layers N] [--hidden H] [--mlp-width M] [--runs N]
//                         [--decode-steps N]
//
// Per layer of the decode passes it measures the layer's wall time, the reads (the decode thread's
// own and the stager's), the decode thread's wait for a staged layer, and compute (wall time less
// the decode thread's reads and waits). The anchor is the same run's max(read, compute) per layer:
// perfect overlap makes a depth-1 layer take that long; the target ratio is at most 1.15. The JSON
// gives every run and the medians, with the CPU's name.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "kimi-k3/source/testing/TranslatedArtifactWriter.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/ops/Creation.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/K3BenchConfig.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

using namespace corvane;

// Upper bound for the median depth-1 ratio. It feeds the report's target and meetsTarget fields,
// while the exit status does not depend on it.
constexpr double overlapTarget = 1.15;

// Defaults for a run without arguments. The sizes and counts can only be replaced through
// parsePositive, so the later divisions by layer count and decode steps rely on them being at
// least 1.
struct Options {
    std::string workDirectory = "/var/tmp";
    std::int64_t layers = 40;
    std::int64_t hidden = 2048;
    std::int64_t mlpWidth = 6144;
    std::int64_t runs = 3;
    std::int64_t decodeSteps = 6;
};

constexpr const char* usageText =
    "usage: k3-dense-stream-bench [--work-dir DIR] [--layers N] [--hidden H] [--mlp-width M] [--runs N] "
    "[--decode-steps N]\n";

// Ends the process with status 2, which sets a refused command line or work folder apart from the
// status 1 used for lack of space and for exceptions.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "k3-dense-stream-bench: " << problem << "\n" << usageText;
    std::exit(2);
}

// Each option takes the following argument as its value, so the index moves twice per turn and a
// trailing option without a value is refused before its name is looked at. When an option is
// repeated, the last value wins.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[++i];
        // Parsing is deferred to the branches that want a number, so a folder name given to
        // --work-dir is not put through the number check. The option name goes along for the error
        // text.
        const auto number = [&] { return tools::parsePositive(value, arg, [](const std::string& p) { usage(p); }); };
        if (arg == "--work-dir") {
            options.workDirectory = value;
        } else if (arg == "--layers") {
            options.layers = number();
        } else if (arg == "--hidden") {
            options.hidden = number();
        } else if (arg == "--mlp-width") {
            options.mlpWidth = number();
        } else if (arg == "--runs") {
            options.runs = number();
        } else if (arg == "--decode-steps") {
            options.decodeSteps = number();
        } else {
            usage("unknown option " + arg);
        }
    }
    return options;
}

// Every layer dense; KDA attention with MLA on every fourth layer.
TinyK3Config benchConfig(const Options& options) {
    return tools::k3BenchConfig(options.layers, options.hidden, options.mlpWidth);
}

// No layer routes; the model never asks.
class NoExperts : public RoutedExpertTiles {
public:
    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection) const override {
        throw std::logic_error("the dense bench artifact has no routed layers");
    }
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&, const std::vector<std::int64_t>&) override {}
    void forEachLandedGroup(std::int64_t, ExpertProjection, const std::vector<std::int64_t>&,
                            const std::function<void(std::span<const LandedTile>)>&) override {
        throw std::logic_error("the dense bench artifact has no routed layers");
    }
};

// Evicts the artifact's files from the page cache so that a run does not start with pages left by
// the writer or by the run before it. DONTNEED leaves dirty pages in place, which is why fdatasync
// comes first. Offset 0 with length 0 covers the whole file. A file that cannot be opened is
// skipped, and the results of the sync and the advice are not checked, so this is best effort.
void dropPageCache(const std::string& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// One layer's times. They are sums over the decode passes while runOnce measures, and become means
// when it divides by the number of passes. The stager's reads run beside the decode thread, so
// they may overlap layerSeconds and must not be subtracted from it.
struct LayerSample {
    double layerSeconds = 0;
    double decodeReadSeconds = 0;
    double stagerReadSeconds = 0;
    double waitSeconds = 0;
};

// Result of one run at one depth. The plain seconds are per layer, averaged first over the passes
// and then over the layers, so they compare directly with an entry of perLayer.
struct RunResult {
    std::int64_t depth = 0;
    std::vector<LayerSample> perLayer;  // mean over the decode passes
    double layerSeconds = 0;            // mean over layers
    double readSeconds = 0;
    double computeSeconds = 0;
    double waitSeconds = 0;
    double ratio = 0;  // layer / max(read, compute)
    double readBytesPerSecond = 0;
    ArtifactWeightSource::UncachedReadMetrics uncached;
    DeterministicReadAheadMetrics readAhead;
};

// Opens a fresh source and model over the shared artifact, feeds a prompt unmeasured, then times
// the decode passes through the layer callback. Nothing but the files on disk carries over from
// one call to the next, which is what makes the depth-0 and depth-1 results comparable.
RunResult runOnce(const testing::TranslatedArtifact& artifact, const std::string& folder, std::int64_t depth,
                  const Options& options) {
    dropPageCache(folder);
    ArtifactWeightSource::Opening opening;
    opening.layersDirectory = artifact.layersDirectory();
    opening.globalsDirectory = artifact.globalsDirectory();
    opening.config = artifact.config();
    opening.configuration.deterministicReadAhead = depth;
    // A budget of 2^40 bytes, 1 TiB, far above the default artifact of under 5 GB.
    opening.configuration.budgetBytes = std::uint64_t{1} << 40;
    opening.uncachedReads = true;
    // The model is built on references to the source and the experts, so both are declared before
    // it and are destroyed after it.
    auto source = ArtifactWeightSource::open(opening);
    NoExperts experts;
    K3Model model(artifact.config(), *source, experts);

    const auto layers = static_cast<std::size_t>(artifact.config().numHiddenLayers);
    std::vector<LayerSample> sums(layers);
    bool measuring = false;
    // The source's counters keep running, so a layer's share is the difference between two
    // snapshots. This first one is the baseline for the first callback.
    DeterministicReadAheadMetrics last = source->readAheadMetrics();
    // Charges to the finished layer whatever the counters gained since the previous callback. At
    // depth 1 the stager's gain may belong to reading a later layer, so stagerReadSeconds tells
    // what was read during this layer, not for it. The totals over the layers are unaffected by
    // that shift.
    model.onLayerCompleted = [&](std::int64_t layer, double seconds) {
        const DeterministicReadAheadMetrics now = source->readAheadMetrics();
        if (measuring) {
            LayerSample& sample = sums[static_cast<std::size_t>(layer)];
            sample.layerSeconds += seconds;
            sample.decodeReadSeconds += now.serialReadSeconds - last.serialReadSeconds;
            sample.stagerReadSeconds += now.stageReadSeconds - last.stageReadSeconds;
            sample.waitSeconds += now.prefetchWaitSeconds - last.prefetchWaitSeconds;
        }
        // Moves on during the prompt pass too. Otherwise the first measured layer would be charged
        // with all the reads and waits of the prompt.
        last = now;
    };
    TinyK3State state;
    // A four-token prompt fills the state before timing starts. Its greedy token is the input of
    // the first decode pass, and each pass then feeds the next, so the passes must run in order on
    // the same state.
    std::vector<std::int64_t> ids{1, 2, 3, 4};
    std::int64_t next = model.forward(ids, state).greedyTokenId;
    // Set between the prompt and the loop, so sums hold exactly decodeSteps passes, the number
    // they are divided by below.
    measuring = true;
    const std::uint64_t bytesBefore = source->deterministicBytesRead();
    for (std::int64_t step = 0; step < options.decodeSteps; ++step) {
        next = model.forward({next}, state).greedyTokenId;
    }
    RunResult result;
    result.depth = depth;
    const auto passes = static_cast<double>(options.decodeSteps);
    // Adds up the seconds of one average pass over all layers, both threads together. It stays
    // undivided because the byte rate below needs the whole pass.
    double read = 0;
    for (LayerSample& sample : sums) {
        sample.layerSeconds /= passes;
        sample.decodeReadSeconds /= passes;
        sample.stagerReadSeconds /= passes;
        sample.waitSeconds /= passes;
        result.layerSeconds += sample.layerSeconds;
        read += sample.decodeReadSeconds + sample.stagerReadSeconds;
        // Only the decode thread's own reads and waits come off the wall time. With a layer of
        // 0.65 s, no serial reads, 0.05 s of waiting and 0.4 s read by the stager, compute is 0.6
        // s, not 0.2 s.
        result.computeSeconds += sample.layerSeconds - sample.decodeReadSeconds - sample.waitSeconds;
        result.waitSeconds += sample.waitSeconds;
    }
    result.perLayer = sums;
    const auto n = static_cast<double>(layers);
    result.layerSeconds /= n;
    result.readSeconds = read / n;
    result.computeSeconds /= n;
    result.waitSeconds /= n;
    // Formed from the averages over layers, not as an average of per-layer ratios. Serial example:
    // 0.4 s read and 0.6 s compute make a 1.0 s layer, so 1.0 / 0.6 = 1.67. Staged with 0.05 s of
    // waiting, the layer takes 0.65 s and the ratio is 0.65 / 0.6 = 1.08, within the target.
    result.ratio = result.layerSeconds / std::max(result.readSeconds, result.computeSeconds);
    std::uint64_t layerBytes = 0;
    for (const auto& bytes : source->layerBytes()) layerBytes += bytes.storedBytes;
    (void)bytesBefore;
    // Stored bytes of all layers over the read seconds of one average pass, which takes each layer
    // as read once per pass. Without any read time the rate is reported as 0 instead of dividing
    // by zero.
    result.readBytesPerSecond = read > 0 ? static_cast<double>(layerBytes) / read : 0;
    // Both metrics are copied before the source shuts down. No baseline is subtracted here, so
    // unlike the seconds above they are not narrowed to the decode passes.
    result.uncached = source->uncachedReadMetrics();
    result.readAhead = source->readAheadMetrics();
    source->shutdown();
    return result;
}

// Compute is not stored per layer, so it is derived again here. The formula must stay the same as
// in runOnce, or the per-layer entries would no longer average to the run's computeSeconds.
nlohmann::json toJSON(const RunResult& r) {
    nlohmann::json layers = nlohmann::json::array();
    for (const LayerSample& s : r.perLayer) {
        layers.push_back({{"layerSeconds", s.layerSeconds},
                          {"decodeReadSeconds", s.decodeReadSeconds},
                          {"stagerReadSeconds", s.stagerReadSeconds},
                          {"stagerWaitSeconds", s.waitSeconds},
                          {"computeSeconds", s.layerSeconds - s.decodeReadSeconds - s.waitSeconds}});
    }
    return {{"depth", r.depth},
            {"layerSeconds", r.layerSeconds},
            {"readSeconds", r.readSeconds},
            {"computeSeconds", r.computeSeconds},
            {"stagerWaitSeconds", r.waitSeconds},
            {"layerOverMaxReadCompute", r.ratio},
            {"readBytesPerSecond", r.readBytesPerSecond},
            {"directReadRequests", r.uncached.routes.directRequests},
            {"directReadBytes", r.uncached.routes.directBytes},
            {"cacheDroppedReadRequests", r.uncached.routes.cacheDroppedRequests},
            {"cacheDroppedReadBytes", r.uncached.routes.cacheDroppedBytes},
            {"stagedLayerCount", r.readAhead.stagedLayerCount},
            {"missedLayerCount", r.readAhead.missedLayerCount},
            {"perLayer", layers}};
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before parse, which would reject a lone help flag as an option without a value.
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    const Options options = parse(argc, argv);
    const TinyK3Config config = benchConfig(options);
    try {
        // The struct keyword is required because the function statvfs hides the type of the same
        // name.
        struct statvfs volume {};
        if (::statvfs(options.workDirectory.c_str(), &volume) != 0) usage("cannot inspect " + options.workDirectory);
        const auto freeBytes = static_cast<double>(volume.f_bavail) * static_cast<double>(volume.f_frsize);
        // Estimate of a layer's bytes from the two widths. With the defaults it is 2 * 2048 * (3 *
        // 6144 + 5 * 2048) = 117,440,512 bytes, so 40 layers take about 4.70 GB, and the extra 1
        // GiB raises the demand to about 5.77 GB.
        const double perLayer =
            2.0 * static_cast<double>(options.hidden) *
            (3.0 * static_cast<double>(options.mlpWidth) + 5.0 * static_cast<double>(options.hidden));
        const double needed = perLayer * static_cast<double>(options.layers) + (1u << 30);
        if (freeBytes < needed) {
            std::cerr << "k3-dense-stream-bench: " << options.workDirectory << " has " << freeBytes
                      << " B free, the artifact needs about " << needed << " B\n";
            return 1;
        }
        // Owns the folder for the rest of the try block. The artifact is written into it once, and
        // all runs read those same files.
        TemporaryFolder folder("k3-dense-stream-bench-", options.workDirectory);
        testing::TranslatedArtifactOptions writing;
        writing.keepValues = false;
        const std::uint64_t writeStart = MonotonicClock::nowNanoseconds();
        const testing::TranslatedArtifact artifact(folder.path(), config, writing);
        const double writeSeconds = MonotonicClock::secondsSince(writeStart);
        // Size of all files on disk, whereas storedBytes below sums what the artifact itself
        // reports. The two go into the report as separate fields.
        std::uint64_t artifactBytes = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
            if (entry.is_regular_file()) artifactBytes += entry.file_size();
        }
        std::uint64_t storedBytes = 0;
        for (const std::uint64_t bytes : artifact.storedBytes()) storedBytes += bytes;

        nlohmann::json runs = nlohmann::json::array();
        // Indexed by depth, so the depths in the loops below must stay 0 and 1 unless the arrays
        // grow with them.
        std::vector<double> ratios[2], layerSeconds[2], readSeconds[2], computeSeconds[2], waitSeconds[2];
        for (std::int64_t run = 0; run < options.runs; ++run) {
            // The depths alternate within each run, so a slow drift of the disk or the processor
            // touches both series rather than just one.
            for (const std::int64_t depth : {0, 1}) {
                const RunResult result = runOnce(artifact, folder.path(), depth, options);
                runs.push_back(toJSON(result));
                ratios[depth].push_back(result.ratio);
                layerSeconds[depth].push_back(result.layerSeconds);
                readSeconds[depth].push_back(result.readSeconds);
                computeSeconds[depth].push_back(result.computeSeconds);
                waitSeconds[depth].push_back(result.waitSeconds);
            }
        }
        nlohmann::json medians;
        for (const std::int64_t depth : {0, 1}) {
            medians["depth" + std::to_string(depth)] = {{"layerSeconds", tools::median(layerSeconds[depth])},
                                                        {"readSeconds", tools::median(readSeconds[depth])},
                                                        {"computeSeconds", tools::median(computeSeconds[depth])},
                                                        {"stagerWaitSeconds", tools::median(waitSeconds[depth])},
                                                        {"layerOverMaxReadCompute", tools::median(ratios[depth])}};
        }
        // Median of the runs' own ratios, so every ratio sets a layer time against the read and
        // compute times of its own run.
        const double depthOneRatio = tools::median(ratios[1]);
        // The serialOverDepthOneLayerSeconds field is the speedup from staging: medians of 1.0 s
        // serial and 0.65 s staged give 1.54. It is 0 when the depth-1 median is not positive.
        const nlohmann::json report = {
            {"benchmark", "k3-dense-stream-bench"},
            {"cpu", tools::cpuName()},
            {"layers", options.layers},
            {"hiddenSize", options.hidden},
            {"mlpWidth", options.mlpWidth},
            {"artifactBytes", artifactBytes},
            {"plannedLayerBytes", storedBytes},
            {"artifactWriteSeconds", writeSeconds},
            {"decodeSteps", options.decodeSteps},
            {"runs", runs},
            {"medians", medians},
            {"anchor", "max(read, compute) per layer, measured in the same depth-1 run"},
            {"depthOneLayerOverMaxReadCompute", depthOneRatio},
            {"target", overlapTarget},
            {"meetsTarget", depthOneRatio <= overlapTarget},
            {"serialOverDepthOneLayerSeconds",
             tools::median(layerSeconds[1]) > 0 ? tools::median(layerSeconds[0]) / tools::median(layerSeconds[1]) : 0},
        };
        // The replace handler substitutes invalid UTF-8, which could come in with the CPU's name,
        // where the default handler would throw and lose the finished measurements.
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "k3-dense-stream-bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
