// Read throughput of the paged MXFP4 linear layer beside the tile reader's own uncached
// rate at the same queue depth, as JSON: each run's PagedLinearReport, the anchor's rate,
// and medians of several runs.
//
//   paged-linear-bench [--gib G] [--directory DIR] [--queue-depth N] [--read-ahead N]
//                      [--eval-every-k N] [--runs N] [--mode adopt|copy] [--tokens M] [--keep]
//
// A synthetic MXFP4 container of at least G GiB (tiles of 2048 x 4096 weights) is written
// in DIR and removed at the end unless --keep is given. Each run reads it uncached twice,
// alternating: the anchor drains a tile reader (same pool, queue depth and read-ahead; each
// tile released as soon as it arrives), then the layer multiplies an activation of M rows
// with every tile. "computeWaitsOnIO" says that the compute thread waited for reads longer
// than the reader threads waited for free slots.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "array-bridge/paged/PagedMXFP4Linear.hpp"
#include "platform/text/Uuid.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/reader/TileReader.hpp"
#include "tensor/tensor.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"

namespace {

using namespace corvane;
using Layout = QuantizedTileContainer::Layout;

// Command-line choices are gathered here, then turned once into a layer configuration that both
// sides of the comparison use. main writes one container and, for each run, drains it through a
// bare tile reader and then has the layer multiply by it, so every layer rate has an anchor rate
// taken just before it. The pairs and the medians over them end up in a single JSON document on
// standard output, while progress goes to standard error. Cleaning up the container comes after
// the try block, so it happens on success and on failure alike.
struct Options {
    double gib = 4;
    std::string directory = std::filesystem::temp_directory_path().string();
    std::int64_t queueDepth = 4;
    std::int64_t readAhead = 8;
    std::int64_t evalEveryK = 4;
    int runs = 5;
    BufferTransferMode mode = BufferTransferMode::adopt;
    int tokens = 1;
    bool keep = false;
};

constexpr const char* usageText =
    "usage: paged-linear-bench [--gib G] [--directory DIR] [--queue-depth N] [--read-ahead N] [--eval-every-k N] "
    "[--runs N] [--mode adopt|copy] [--tokens M] [--keep]\n";

// Called only while options are parsed, before the container exists, so exiting here leaves no
// file behind.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "paged-linear-bench: " << problem << "\n" << usageText;
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Handled before the check for a value because it takes none; otherwise --keep as the last
        // argument would be refused.
        if (flag == "--keep") {
            options.keep = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value for " + flag);
        const std::string value = argv[++i];
        // std::stod, std::stoi and std::stoll throw invalid_argument or out_of_range, both of
        // which derive from logic_error, so one handler serves every numeric flag. The usage calls
        // inside the block exit the process and never reach it.
        try {
            if (flag == "--gib") {
                options.gib = std::stod(value);
            } else if (flag == "--directory") {
                options.directory = value;
            } else if (flag == "--queue-depth") {
                options.queueDepth = std::stoll(value);
            } else if (flag == "--read-ahead") {
                options.readAhead = std::stoll(value);
            } else if (flag == "--eval-every-k") {
                options.evalEveryK = std::stoll(value);
            } else if (flag == "--runs") {
                options.runs = std::stoi(value);
            } else if (flag == "--tokens") {
                options.tokens = std::stoi(value);
            } else if (flag == "--mode") {
                const auto mode = bufferTransferMode(value);
                if (!mode) usage("--mode is adopt or copy");
                options.mode = *mode;
            } else {
                usage("unknown option " + flag);
            }
        } catch (const std::logic_error&) {
            usage("bad value for " + flag + ": " + value);
        }
    }
    // Checked after the loop, on the final values. The medians need at least one run, and the
    // activation needs at least one row.
    if (options.gib <= 0 || options.runs < 1 || options.tokens < 1) usage("sizes and counts must be positive");
    return options;
}

using corvane::tools::median;

// The anchor and the layer both receive this object; a setting changed here changes both sides,
// which keeps their rates comparable.
PagedLinearConfiguration configurationOf(const Options& options) {
    PagedLinearConfiguration c;
    // With the defaults this is 8 + 4 = 12 slots. The anchor's pool is given the same number.
    c.slotCount = options.readAhead + options.evalEveryK;
    c.queueDepth = options.queueDepth;
    c.readAhead = options.readAhead;
    c.evalEveryK = options.evalEveryK;
    c.noCache = true;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB.
    c.mlxCacheLimitBytes = 64 << 20;
    c.transferMode = options.mode;
    return c;
}

// The anchor: the tile reader alone, every tile taken in order and given back at once.
nlohmann::ordered_json drainTileReader(const std::string& path, const Layout& layout,
                                       const PagedLinearConfiguration& c) {
    // Pool and reader are created anew for each call, so no buffered tile or count carries over
    // from an earlier run. Each slot holds one tile stride. The max gives 16384 on a system with
    // 4096-byte pages and 65536 on one with 65536-byte pages.
    const auto pool = BufferPool::create(BufferPoolConfiguration(
        c.slotCount, layout.tileStride, std::max<std::int64_t>(systemPageSize(), 16384), CachePolicy::none(), false));
    const auto reader =
        TileReader::openPath(path, TileReaderConfiguration{c.queueDepth, c.readAhead, true, std::nullopt}, pool);
    // One region per tile, in index order; the loop below acquires them in the same order as they
    // are scheduled.
    std::vector<RegionDescriptor> regions;
    for (std::int64_t i = 0; i < layout.tileCount; ++i) regions.push_back(layout.region(i, 0));
    reader->schedule(regions);
    // The clock starts after the pool, the reader and the schedule are set up, so the wall time
    // covers only taking and releasing the tiles.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    // Releasing each tile at once returns its slot to the pool. Tiles that were kept would use up
    // the slots, and the reader would have none left for the rest.
    for (const RegionDescriptor& region : regions) reader->acquireRegion(region)->release();
    const double wallSeconds = MonotonicClock::secondsSince(start);
    const TileReaderStatistics statistics = reader->statistics();
    reader->close();
    nlohmann::ordered_json json;
    json["bytesRead"] = statistics.bytesRead;
    json["wallSeconds"] = wallSeconds;
    // Decimal megabytes: 2,000,000,000 bytes in 0.5 s gives 4000.
    json["readMegabytesPerSecond"] = static_cast<double>(statistics.bytesRead) / wallSeconds / 1e6;
    json["readerWaitOnSlotSeconds"] = statistics.slotWaitSeconds;
    // The two counts are present only when the reader reports its uncached routes, so a consumer
    // of the JSON must allow for their absence.
    if (statistics.uncachedRoutes) {
        json["directReadCount"] = statistics.uncachedRoutes->directReadCount;
        json["cacheDroppedReadCount"] = statistics.uncachedRoutes->cacheDroppedReadCount;
    }
    return json;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    const Options options = parse(argc, argv);
    const TileGeometry geometry(2048, 4096, 32, 4, TileQuantMode::mxfp4);
    // Lays out a single tile because its stride is needed to work out the tile count. The layout
    // used from then on is the one writeSynthetic returns.
    const Layout probe =
        QuantizedTileContainer::validateGeometry(geometry, 1, 0, TileContentKind::syntheticDeterministic, std::nullopt);
    // 1073741824 is 2^30, so --gib 0.5 asks for 536,870,912 bytes.
    const auto wanted = static_cast<std::int64_t>(options.gib * 1073741824.0);
    // Rounds up, so the tiles cover at least the size asked for: 10 wanted bytes at a stride of 4
    // would give (10 + 3) / 4 = 3 tiles.
    const std::int64_t tileCount = (wanted + probe.tileStride - 1) / probe.tileStride;
    // The random part of the name keeps benchmarks running at the same time in one directory from
    // sharing a container.
    const std::string path =
        (std::filesystem::path(options.directory) / ("paged-linear-bench-" + Uuid::random().text() + ".tiles"))
            .string();

    // Carries the result past the cleanup; returning from inside the handler would skip the
    // removal.
    int status = 0;
    try {
        std::cerr << "writing " << tileCount << " tiles to " << path << "\n";
        const Layout layout = QuantizedTileContainer::writeSynthetic(path, geometry, tileCount, 7, 8, true);
        const PagedLinearConfiguration configuration = configurationOf(options);
        // One row per token and one column per weight column. The fixed random key gives the same
        // activation in every process.
        const tensor::array x = tensor::random::uniform(tensor::array(-1.0f), tensor::array(1.0f),
                                                        {options.tokens, static_cast<std::int32_t>(geometry.cols)},
                                                        tensor::float32, tensor::random::key(3));
        // Evaluates x now, so that generating it is not left to the first timed run.
        tensor::eval(x);

        nlohmann::ordered_json runs = nlohmann::ordered_json::array();
        std::vector<double> anchorRates, pagedRates, ratios, computeWaits, readerWaits, evals;
        for (int run = 0; run < options.runs; ++run) {
            nlohmann::ordered_json anchor = drainTileReader(path, layout, configuration);
            const PagedMXFP4Linear::Result result = PagedMXFP4Linear::run(x, path, configuration);
            const PagedLinearReport& report = result.report;
            // Has to be read before anchor is moved into entry further down.
            const double anchorRate = anchor["readMegabytesPerSecond"].get<double>();
            anchorRates.push_back(anchorRate);
            pagedRates.push_back(report.readMegabytesPerSecond());
            // Each ratio pairs two rates from the same run, so a slow spell of the disk that spans
            // both halves largely cancels out.
            ratios.push_back(report.readMegabytesPerSecond() / anchorRate);
            computeWaits.push_back(report.computeWaitOnIOSeconds);
            readerWaits.push_back(report.readerWaitOnSlotSeconds);
            evals.push_back(report.evalSeconds);
            nlohmann::ordered_json entry;
            entry["report"] = report;
            entry["readMegabytesPerSecond"] = report.readMegabytesPerSecond();
            entry["tileReader"] = std::move(anchor);
            runs.push_back(std::move(entry));
            std::cerr << "run " << run + 1 << ": paged " << report.readMegabytesPerSecond() << " MB/s, tile reader "
                      << anchorRate << " MB/s\n";
        }

        // ordered_json keeps keys in the order they are inserted, so the order of these lines is
        // the order of the output.
        nlohmann::ordered_json out;
        out["benchmark"] = "paged-linear";
        out["revision"] = std::string(BuildInfo::gitRevision());
        out["containerBytes"] = layout.fileBytes();
        out["tileCount"] = layout.tileCount;
        out["tileBytes"] = layout.tileStride;
        out["tokens"] = options.tokens;
        out["transferMode"] = options.mode;
        out["queueDepth"] = options.queueDepth;
        out["readAhead"] = options.readAhead;
        out["evalEveryK"] = options.evalEveryK;
        out["runs"] = std::move(runs);
        // Each median is taken on its own, so "ratio" need not equal the quotient of the two
        // median rates. For paged/anchor pairs 90/100, 100/200 and 150/160 the median ratio is
        // 0.9, while the medians 100 and 160 would give 0.625.
        nlohmann::ordered_json medians;
        medians["pagedReadMegabytesPerSecond"] = median(pagedRates);
        medians["tileReaderReadMegabytesPerSecond"] = median(anchorRates);
        medians["ratio"] = median(ratios);
        medians["computeWaitOnIOSeconds"] = median(computeWaits);
        medians["readerWaitOnSlotSeconds"] = median(readerWaits);
        medians["evalSeconds"] = median(evals);
        out["medians"] = medians;
        // Compares the medians over all runs, not run by run; equal waits give false.
        out["computeWaitsOnIO"] = median(computeWaits) > median(readerWaits);
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "paged-linear-bench: " << error.what() << "\n";
        status = 1;
    }
    // The error_code overload reports a failed removal without throwing, and the result is
    // ignored, so cleanup does not alter the status. If writing failed before the file was
    // created, there is simply nothing to remove.
    if (!options.keep) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return status;
}
