// stager-bench: how fast the deterministic read-ahead stager reads, and how well it hides reading
// behind compute, on a generated blob file read around the page cache. The anchor is a plain
// uncached positional-read loop over the same tensors at the same request size, in the same run.
//
//   stager-bench [--layers N] [--tensors-per-layer N] [--tensor-bytes BYTES] [--passes N] [--runs N]
//                [--compute-factor F] [--work-dir DIR]
//
// Each run measures, in order: the anchor loop; the decode thread's own reads of every layer (no
// stager); the stager with no compute between layers (its read rate: staged bytes over the
// stager's own read seconds, with the next layer requested once the current one is taken, so that
// no read of the decode thread runs beside it); the anchor loop again; and the stager while a fake
// compute of F times the anchor's per-layer read time runs on the decode thread (its
// overlap efficiency). The run's anchor is the mean of the anchor loop before and after the
// stager's read measurement. The JSON gives every run and the medians.
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/readahead/DeterministicReadAheadBookkeeping.hpp"
#include "model-weights/deterministic/DeterministicBlob.hpp"
#include "model-weights/deterministic/DeterministicTensorReader.hpp"
#include "platform/device/Sysctl.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/UncachedFile.hpp"
#include "platform/json/JSONText.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

using namespace corvane;

constexpr double readRateTarget = 0.9;
constexpr double overlapTarget = 0.95;
constexpr std::int64_t tensorCols = 1024;  // float32 rows of 4 KiB

struct Options {
    std::int64_t layers = 8;
    std::int64_t tensorsPerLayer = 8;
    std::int64_t tensorBytes = 4 << 20;
    std::int64_t passes = 3;
    std::int64_t runs = 5;
    double computeFactor = 1.5;
    std::optional<std::string> workDirectory;
};

void printUsage(std::ostream& out) {
    out << "usage: stager-bench [--layers N] [--tensors-per-layer N] [--tensor-bytes BYTES] [--passes N]\n"
        << "                    [--runs N] [--compute-factor F] [--work-dir DIR]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "stager-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) usage("missing value after " + std::string(flag));
        const std::string_view value = argv[++i];
        if (flag == "--layers") {
            options.layers = tools::parsePositive(value, flag, usage);
        } else if (flag == "--tensors-per-layer") {
            options.tensorsPerLayer = tools::parsePositive(value, flag, usage);
        } else if (flag == "--tensor-bytes") {
            options.tensorBytes = tools::parsePositive(value, flag, usage);
        } else if (flag == "--passes") {
            options.passes = tools::parsePositive(value, flag, usage);
        } else if (flag == "--runs") {
            options.runs = tools::parsePositive(value, flag, usage);
        } else if (flag == "--compute-factor") {
            char* end = nullptr;
            const std::string text(value);
            options.computeFactor = std::strtod(text.c_str(), &end);
            if (end != text.c_str() + text.size() || !(options.computeFactor > 0)) {
                usage("--compute-factor must be a positive number");
            }
        } else if (flag == "--work-dir") {
            options.workDirectory = std::string(value);
        } else {
            usage("unknown option " + std::string(flag));
        }
    }
    if (options.tensorBytes % (4 * tensorCols) != 0) usage("--tensor-bytes must be a multiple of 4096");
    if (options.layers < 2) usage("--layers must be at least 2");
    return options;
}

std::string tensorName(std::int64_t layer, std::int64_t index) {
    return "blk." + std::to_string(layer) + ".t" + std::to_string(index);
}

// The generated file: every tensor one aligned band, layer after layer.
class BenchBlobFile final : public DeterministicLayerSource {
public:
    BenchBlobFile(const Options& options, std::string path)
        : options_(options),
          path_(std::move(path)),
          // Blocks of a released layer are read into again by the next ones.
          recycler_(std::make_shared<RawTensorBlockRecycler>(2 * layerStoredBytes())),
          reader_(std::make_shared<PlainBandReader>(recycler_)) {
        const std::uint64_t bytes = totalBytes();
        const int fd = openRetrying(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) usage("cannot create " + path_);
        std::vector<unsigned char> chunk(1 << 20);
        std::mt19937_64 random(0x7374'6167'6572ULL);  // "stager"
        for (std::uint64_t offset = 0; offset < bytes; offset += chunk.size()) {
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                const std::uint64_t word = random() & 0x3f3f3f3f3f3f3f3fULL;  // finite float32 bit patterns
                std::memcpy(chunk.data() + i, &word, 8);
            }
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - offset));
            if (pwriteFull(fd, chunk.data(), length, offset).bytes != length) usage("cannot write " + path_);
        }
        ::fdatasync(fd);
        ::close(fd);
        for (std::int64_t layer = 0; layer < options_.layers; ++layer) {
            std::map<std::string, DeterministicTensorEntry> entries;
            for (std::int64_t t = 0; t < options_.tensorsPerLayer; ++t) {
                entries[tensorName(layer, t)] = DeterministicTensorEntry{"F32",
                                                                         options_.tensorBytes / (4 * tensorCols),
                                                                         tensorCols,
                                                                         {{tensorOffset(layer, t), tensorBytes()}}};
            }
            entries_.push_back(std::move(entries));
            serialBlobs_.push_back(DeterministicBlob::open(path_, entries_.back(), DeterministicBlobReads::uncached));
        }
    }

    std::uint64_t tensorBytes() const { return static_cast<std::uint64_t>(options_.tensorBytes); }
    std::uint64_t layerStoredBytes() const {
        return tensorBytes() * static_cast<std::uint64_t>(options_.tensorsPerLayer);
    }
    std::uint64_t totalBytes() const { return layerStoredBytes() * static_cast<std::uint64_t>(options_.layers); }
    std::uint64_t tensorOffset(std::int64_t layer, std::int64_t t) const {
        return (static_cast<std::uint64_t>(layer * options_.tensorsPerLayer + t)) * tensorBytes();
    }
    const std::string& path() const { return path_; }
    const std::shared_ptr<const PlainBandReader>& reader() const { return reader_; }
    const RawTensorBlockRecycler& recycler() const { return *recycler_; }

    // Drops the file from the page cache, so that no run finds it there.
    void dropCache() const {
        const int fd = openRetrying(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }

    std::int64_t layerCount() const override { return options_.layers; }
    ReadAheadPairSchedule::LayerBytes layerBytes(std::int64_t) const override {
        return {layerStoredBytes(), layerStoredBytes()};
    }
    std::vector<std::string> tensorNames(std::int64_t layer) const override {
        std::vector<std::string> names;
        for (std::int64_t t = 0; t < options_.tensorsPerLayer; ++t) names.push_back(tensorName(layer, t));
        return names;
    }
    std::shared_ptr<DeterministicBlob> openBlob(std::int64_t layer) override {
        auto blob = DeterministicBlob::open(path_, entries_.at(static_cast<std::size_t>(layer)),
                                            DeterministicBlobReads::uncached);
        stagedBlobs_.push_back(blob);
        return blob;
    }
    RawTensor readTensor(std::int64_t layer, const std::string& name) override {
        return reader_->readTensor(name, *serialBlobs_.at(static_cast<std::size_t>(layer)));
    }

    // Route counts of every blob opened so far, summed.
    UncachedRouteCounts routeCounts() const {
        UncachedRouteCounts total;
        const auto add = [&](const std::shared_ptr<DeterministicBlob>& blob) {
            if (const auto counts = blob->uncachedRouteCounts()) {
                total.directRequests += counts->directRequests;
                total.directBytes += counts->directBytes;
                total.cacheDroppedRequests += counts->cacheDroppedRequests;
                total.cacheDroppedBytes += counts->cacheDroppedBytes;
            }
        };
        for (const auto& blob : serialBlobs_) add(blob);
        for (const auto& blob : stagedBlobs_) add(blob);
        return total;
    }

private:
    const Options& options_;
    std::string path_;
    std::shared_ptr<RawTensorBlockRecycler> recycler_;
    std::shared_ptr<const PlainBandReader> reader_;
    std::vector<std::map<std::string, DeterministicTensorEntry>> entries_;
    std::vector<std::shared_ptr<DeterministicBlob>> serialBlobs_;
    std::vector<std::shared_ptr<DeterministicBlob>> stagedBlobs_;
};

// The anchor: every tensor of every layer read with one uncached positional read into one
// aligned buffer, in the order the stager reads them. Bytes per second.
double anchorRate(const BenchBlobFile& file, const Options& options, UncachedRouteCounts& routes) {
    file.dropCache();
    const UncachedFile uncached = UncachedFile::openForReading(file.path());
    void* buffer = std::aligned_alloc(RawTensor::blockAlignment, file.tensorBytes());
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    for (std::int64_t layer = 0; layer < options.layers; ++layer) {
        for (std::int64_t t = 0; t < options.tensorsPerLayer; ++t) {
            const auto transfer = uncached.read(buffer, file.tensorBytes(), file.tensorOffset(layer, t));
            if (transfer.transfer.bytes != file.tensorBytes()) usage("the anchor read came up short");
        }
    }
    const double seconds = MonotonicClock::secondsSince(start);
    std::free(buffer);
    routes = uncached.counts();
    return static_cast<double>(file.totalBytes()) / seconds;
}

struct StagedRun {
    DeterministicReadAheadMetrics metrics;
    double wallSeconds = 0;
    double computeSeconds = 0;
};

// Decode passes as the K3 weight source runs them: fetch, schedule the next layer, take every
// tensor, compute, release.
StagedRun stagedPasses(BenchBlobFile& file, const Options& options, double computeSecondsPerLayer,
                       std::int64_t depth = 1) {
    file.dropCache();
    const DeterministicReadAheadConfiguration configuration{depth, 2 * file.layerStoredBytes(), 0};
    DeterministicReadAheadBookkeeping bookkeeping(configuration, file, nullptr, file.reader());
    StagedRun run;
    run.computeSeconds = computeSecondsPerLayer;
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    for (std::int64_t pass = 0; pass < options.passes; ++pass) {
        for (std::int64_t layer = 0; layer < options.layers; ++layer) {
            bookkeeping.fetchLayer(layer);
            // Without compute the stager is measured alone: the decode thread's own reads of a
            // missed layer come first.
            if (computeSecondsPerLayer > 0) bookkeeping.scheduleNext(layer);
            for (const std::string& name : file.tensorNames(layer)) (void)bookkeeping.takeTensor(layer, name);
            if (computeSecondsPerLayer == 0) bookkeeping.scheduleNext(layer);
            if (computeSecondsPerLayer > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double>(computeSecondsPerLayer));
            }
            bookkeeping.releaseLayer();
        }
    }
    run.wallSeconds = MonotonicClock::secondsSince(start);
    bookkeeping.stopStaging();
    run.metrics = bookkeeping.metrics();
    return run;
}

using corvane::tools::median;

nlohmann::ordered_json routeJSON(const UncachedRouteCounts& counts) {
    nlohmann::ordered_json json;
    json["directRequests"] = counts.directRequests;
    json["directBytes"] = counts.directBytes;
    json["cacheDroppedRequests"] = counts.cacheDroppedRequests;
    json["cacheDroppedBytes"] = counts.cacheDroppedBytes;
    return json;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    const Options options = parseOptions(argc, argv);
    const TemporaryFolder folder("stager-bench-", options.workDirectory.value_or(std::string{}));
    BenchBlobFile file(options, folder.file("layers.blob"));

    std::vector<double> anchorRates;
    std::vector<double> stagedReadRates;
    std::vector<double> stagedPassRates;
    std::vector<double> overlapEfficiencies;
    std::vector<double> readRatios;
    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    UncachedRouteCounts anchorRoutes;
    std::optional<DeterministicReadAheadMetrics> lastOverlap;
    double computeSecondsPerLayer = 0;

    for (std::int64_t r = 0; r < options.runs; ++r) {
        // The anchor runs before and after the stager's read measurement, and their mean is the
        // run's anchor, so that a change of load on a shared machine falls on both sides alike.
        const double anchorBefore = anchorRate(file, options, anchorRoutes);
        const StagedRun serial = stagedPasses(file, options, 0, 0);
        const double serialRate = static_cast<double>(file.totalBytes() * static_cast<std::uint64_t>(options.passes)) /
                                  serial.metrics.serialReadSeconds;
        const StagedRun reading = stagedPasses(file, options, 0);
        const double anchor = (anchorBefore + anchorRate(file, options, anchorRoutes)) / 2;
        const double stagedRate = static_cast<double>(reading.metrics.stagedBytes) / reading.metrics.stageReadSeconds;
        const double passRate =
            static_cast<double>(file.totalBytes() * static_cast<std::uint64_t>(options.passes)) / reading.wallSeconds;
        computeSecondsPerLayer = options.computeFactor * static_cast<double>(file.layerStoredBytes()) / anchor;
        const StagedRun overlapped = stagedPasses(file, options, computeSecondsPerLayer);
        if (!reading.metrics.isAccountingBalanced() || !overlapped.metrics.isAccountingBalanced()) {
            std::cerr << "stager-bench: the read-ahead account does not balance\n";
            return 1;
        }
        anchorRates.push_back(anchor);
        stagedReadRates.push_back(stagedRate);
        readRatios.push_back(stagedRate / anchor);
        stagedPassRates.push_back(passRate);
        overlapEfficiencies.push_back(overlapped.metrics.overlapEfficiency());
        lastOverlap = overlapped.metrics;

        nlohmann::ordered_json run;
        run["anchorBytesPerSecond"] = anchor;
        run["serialReadBytesPerSecond"] = serialRate;
        run["stagedReadBytesPerSecond"] = stagedRate;
        run["stagedPassBytesPerSecond"] = passRate;
        run["readRatio"] = stagedRate / anchor;
        run["overlapEfficiency"] = overlapped.metrics.overlapEfficiency();
        run["overlapPrefetchWaitSeconds"] = overlapped.metrics.prefetchWaitSeconds;
        run["overlapStageReadSeconds"] = overlapped.metrics.stageReadSeconds;
        runs.push_back(std::move(run));
    }

    const double anchorMedian = median(anchorRates);
    const double stagedMedian = median(stagedReadRates);
    const double overlapMedian = median(overlapEfficiencies);
    nlohmann::ordered_json report;
    report["tool"] = "stager-bench";
    report["cpu"] = tools::cpuName();
    report["logicalCPUs"] = Sysctl::integerOrZero("hw.ncpu");
    nlohmann::ordered_json setup;
    setup["layers"] = options.layers;
    setup["tensorsPerLayer"] = options.tensorsPerLayer;
    setup["tensorBytes"] = options.tensorBytes;
    setup["layerBytes"] = file.layerStoredBytes();
    setup["fileBytes"] = file.totalBytes();
    setup["passes"] = options.passes;
    setup["runs"] = options.runs;
    setup["computeFactor"] = options.computeFactor;
    setup["computeSecondsPerLayer"] = computeSecondsPerLayer;
    report["setup"] = std::move(setup);
    nlohmann::ordered_json anchor;
    anchor["name"] = "uncached pread loop, one request per tensor";
    anchor["medianBytesPerSecond"] = anchorMedian;
    anchor["routes"] = routeJSON(anchorRoutes);
    report["anchor"] = std::move(anchor);
    nlohmann::ordered_json staged;
    staged["medianReadBytesPerSecond"] = stagedMedian;
    staged["medianPassBytesPerSecond"] = median(stagedPassRates);
    staged["readRatio"] = stagedMedian / anchorMedian;
    staged["medianRunReadRatio"] = median(readRatios);
    staged["target"] = readRateTarget;
    staged["meetsTarget"] = stagedMedian / anchorMedian >= readRateTarget;
    staged["routes"] = routeJSON(file.routeCounts());
    staged["reusedBlocks"] = file.recycler().reusedBlockCount();
    report["staged"] = std::move(staged);
    nlohmann::ordered_json overlap;
    overlap["medianOverlapEfficiency"] = overlapMedian;
    overlap["target"] = overlapTarget;
    overlap["meetsTarget"] = overlapMedian >= overlapTarget;
    if (lastOverlap) overlap["lastRunMetrics"] = *lastOverlap;
    report["overlap"] = std::move(overlap);
    report["runs"] = std::move(runs);
    std::cout << jsonText(report, JSONTextStyle{.pretty = true}) << "\n";
    return 0;
}
