// Routed-expert backend benchmark: generated MXFP4 containers of 64 experts per layer, 8 routed
// per token (seeded selections). Prints JSON.
//
// --resident: one projection at a time; the resident backend's rate over the selected experts'
// bytes (packed codes and scales) beside tensor::gather_qmm called directly on the backend's own
// expert stack with the same selection, each timed right after a multi-threaded memory read pass,
// and beside that memory read bandwidth.
//
// --paged: at least --gib GiB of containers (one expert per tile), read uncached, token after token
// through every layer; the paged backend's read rate (copy and adopt, without and with the next
// layer's selected tiles prefetched while a layer computes) beside tile readers reading the same
// tiles in the same order at the same read size, queue depth, read-ahead and schedule in the same
// run. Fails when the bytes read differ from the selected tiles' bytes; reports the read
// amplification at 1 and 2 experts per tile.
//
// routed-expert-bench --resident [--runs N] [--tokens T] [--quick] [--dir PATH]
// routed-expert-bench --paged [--gib G] [--runs N] [--tokens T] [--quick] [--dir PATH]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/paged/PagedRoutedExpertBackend.hpp"
#include "experts/resident/ResidentRoutedExpertBackend.hpp"
#include "experts/testing/SyntheticExpertUnit.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"
#include "tensor/tensor.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/MemoryReadAnchor.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Measures what a routed-expert backend adds on top of the plain work beneath it, by doing the
// same work with and without it in one iteration. The parser picks one of two flows: the resident
// one runs inside main over a single generated layer, the paged one in pagedBenchmark over as many
// layers as the requested size needs. Both write and load their containers first, draw seeded
// selections, time the backend and its counterpart on the same draw, drop the warm-up iterations
// and report medians of the per-iteration figures.
struct Options {
    bool resident = false;
    bool paged = false;
    // Read by the paged flow alone, and a lower bound there, since the layer count is rounded up.
    double gib = 4.0;
    // Measured iterations; the resident flow takes twice this many pairs, and the timed
    // comparisons add their warm-ups on top.
    int runs = 15;
    std::int64_t tokens = 1;
    bool quick = false;
    // Empty selects a temporary folder. A given folder receives the generated containers, and
    // nothing here removes them afterwards.
    std::string dir;
};

// One draw in the two forms the resident comparison needs: ids, one row per token, for the
// backend, and the same experts as stack positions for gather_qmm. Both keep the same token and
// expert order; otherwise the two sides would compute different outputs.
struct Selection {
    ExpertSelection ids;
    std::vector<std::int32_t> stackIndices;  // tile x expertsPerTile + local, row-major
    // An expert counts once however many tokens picked it, so a rate does not credit the same
    // bytes twice. Two tokens of 8 experts that share 3 give 13.
    std::size_t distinctExperts = 0;
};

// `routed` distinct experts per token.
Selection makeSelection(std::mt19937_64& random, const RoutedExpertContainers::Entry& entry, std::int64_t tokens,
                        std::int64_t experts, std::int64_t routed) {
    Selection selection;
    std::vector<std::int64_t> pool(static_cast<std::size_t>(experts));
    std::iota(pool.begin(), pool.end(), 0);
    std::set<std::int64_t> distinct;
    for (std::int64_t t = 0; t < tokens; ++t) {
        // The pool remains a permutation of the ids, so the first `routed` entries cannot repeat
        // within a token, while separate tokens may overlap. `routed` must not exceed `experts`,
        // or the row copy would run past the pool.
        std::shuffle(pool.begin(), pool.end(), random);
        std::vector<std::int64_t> row(pool.begin(), pool.begin() + routed);
        for (const std::int64_t id : row) {
            // Dereferenced without a check, so each id below `experts` needs a placement in this
            // container.
            const auto placement = *entry.placement(id);
            // Position in the stack with the tiles laid end to end: at 4 experts per tile, tile 3
            // and local index 2 give 3 x 4 + 2 = 14. The index array handed to gather_qmm is
            // int32, hence the narrowing.
            selection.stackIndices.push_back(
                static_cast<std::int32_t>(placement.tile * entry.expertsPerTile() + placement.localIndex));
            distinct.insert(id);
        }
        selection.ids.push_back(std::move(row));
    }
    selection.distinctExperts = distinct.size();
    return selection;
}

void printUsage(std::ostream& out) {
    out << "usage: routed-expert-bench --resident [--runs N] [--tokens T] [--quick] [--dir PATH]\n"
           "       routed-expert-bench --paged [--gib G] [--runs N] [--tokens T] [--quick] [--dir PATH]\n";
}

// Status 2 marks a command-line mistake, apart from 1 for a byte-count mismatch in the paged flow.
int usage() {
    printUsage(std::cerr);
    return 2;
}

// One generated unit of `layers` layers (w1 only) for the paged runs.
struct PagedUnit {
    // Shared, because several backends are built in turn on the same loaded containers.
    std::shared_ptr<const RoutedExpertContainers> containers;
    std::int64_t layers = 0;
};

// Writes the unit and loads it back, so the runs work on container files on disk. The expert count
// of 64 has to match the pool in tokenSelections, which draws ids 0 to 63 without looking at the
// container.
PagedUnit writePagedUnit(const std::string& directory, std::int64_t layers, std::int64_t expertsPerTile,
                         std::int64_t rows, std::int64_t in) {
    testing::SyntheticExpertUnitOptions unit;
    unit.layers.clear();
    for (std::int64_t layer = 0; layer < layers; ++layer) unit.layers.push_back(layer);
    unit.projections = {ExpertProjection::w1};
    unit.experts = 64;
    unit.expertsPerTile = expertsPerTile;
    unit.repeatedSlots = 0;
    unit.rowsPerExpert = rows;
    unit.inFeatures = in;
    // The seed follows the packing: 8 for one expert per tile, 9 for two.
    unit.seed = 7 + static_cast<std::uint64_t>(expertsPerTile);
    (void)testing::writeSyntheticExpertUnit(directory, unit);
    return {std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(directory)), layers};
}

// Per token, 8 of 64 experts in every layer; the tiles serving them, per layer.
std::vector<std::vector<std::int64_t>> tokenSelections(std::mt19937_64& random, std::int64_t layers) {
    std::vector<std::vector<std::int64_t>> result;
    std::vector<std::int64_t> pool(64);
    std::iota(pool.begin(), pool.end(), 0);
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        // Each layer shuffles the same pool further and so gets its own 8 distinct ids. The
        // generator's state carries over between calls, so a later token is a new draw and not a
        // repeat of the first.
        std::shuffle(pool.begin(), pool.end(), random);
        result.emplace_back(pool.begin(), pool.begin() + 8);
    }
    return result;
}

// The set drops duplicates and sorts, so two selected experts in one tile cost one read and the
// tiles come out in ascending order. With two experts per tile, 8 ids can need from 4 to 8 tiles.
// The lookup is dereferenced directly, so each id must be in the container.
std::vector<std::int64_t> servingTiles(const RoutedExpertContainers::Entry& entry,
                                       const std::vector<std::int64_t>& ids) {
    std::set<std::int64_t> tiles;
    for (const std::int64_t id : ids) tiles.insert(*entry.tileContaining(id));
    return {tiles.begin(), tiles.end()};
}

// Runs the four combinations of prefetch and transfer mode, each against bare tile readers, then
// measures read amplification separately. The result is 1 if the backend's byte count missed the
// expected one in any timed-loop run, warm-up included; the JSON is printed before that verdict,
// so the figures are still available.
int pagedBenchmark(const Options& options) {
    const std::int64_t rows = options.quick ? 512 : 2048;
    const std::int64_t in = 2048;
    // Two 4-bit codes per byte plus one scale byte per 32 values. At 2048 x 2048 that is 2,097,152
    // + 131,072 = 2,228,224 bytes.
    const std::int64_t expertBytes = rows * in / 2 + rows * in / 32;
    const std::int64_t layerBytes = 64 * expertBytes;
    // Rounded up so the containers reach the requested size: a full-size layer holds 64 x
    // 2,228,224 = 142,606,336 bytes, and 4 GiB over that is 30.1, hence 31 layers. The floor of
    // one layer also guarantees that the step list built below is never empty.
    const auto layers = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(options.gib * 1073741824.0 / static_cast<double>(layerBytes))));

    // Declared at function scope so the folder outlives the backends and readers that use its
    // files. It stays unset when --dir is given.
    std::optional<TemporaryFolder> folder;
    if (options.dir.empty()) folder.emplace("corvane-routed-expert-paged-");
    const std::string root = options.dir.empty() ? folder->path() : options.dir;
    std::filesystem::create_directories(root + "/one");
    std::filesystem::create_directories(root + "/two");
    const PagedUnit one = writePagedUnit(root + "/one", layers, 1, rows, in);
    // The read amplification of two experts per tile needs no more than a few layers.
    const PagedUnit two = writePagedUnit(root + "/two", std::min<std::int64_t>(layers, 4), 2, rows, in);

    nlohmann::json report;
    report["cpu"] = tools::cpuName();
    report["runs"] = options.runs;
    report["tokens_per_run"] = options.tokens;
    report["experts_per_layer"] = 64;
    report["routed_per_layer_per_token"] = 8;
    report["rows_per_expert"] = rows;
    report["in_features"] = in;
    report["expert_bytes"] = expertBytes;
    report["layers"] = layers;
    report["container_bytes"] = one.containers->totalBytes();

    std::vector<float> xValues(static_cast<std::size_t>(in));
    for (std::size_t i = 0; i < xValues.size(); ++i) xValues[i] = static_cast<float>(i % 7) * 0.1f - 0.3f;
    tensor::array x(xValues.data(), {1, static_cast<std::int32_t>(in)}, tensor::bfloat16);
    // Evaluated now, so the conversion to bfloat16 does not land in the first timed projection.
    x.eval();

    constexpr std::int64_t queueDepth = 4;
    constexpr std::int64_t readAhead = 4;
    constexpr std::int64_t tilesPerDispatch = 4;
    // The slot window with prefetch: three projections' read-ahead, the tiles an adopted group
    // holds, and one for the consumer.
    constexpr std::int64_t slots = readAhead * projectionsPerPrefetch + tilesPerDispatch + 1;
    // Sticky over all configurations and runs: one mismatch turns it false for good.
    bool exact = true;
    nlohmann::json results = nlohmann::json::array();
    for (const bool prefetch : {false, true}) {
        for (const BufferTransferMode mode : {BufferTransferMode::copy, BufferTransferMode::adopt}) {
            const PagedBackendConfiguration configuration(slots, queueDepth, readAhead, true, std::nullopt,
                                                          tilesPerDispatch, mode, prefetch, 0);
            PagedRoutedExpertBackend backend(one.containers, configuration);
            // Seeded anew per configuration, so all four replay the same selections and their
            // rates can be compared with each other.
            std::mt19937_64 random(2026);
            std::vector<double> backendRates, readerRates, ratios;
            std::uint64_t directReads = 0, droppedReads = 0;
            // Run -1 is the warm-up. It does the full work on both sides and its byte count is
            // checked, but its rates are dropped.
            for (int run = -1; run < options.runs; ++run) {
                // Token after token, layer after layer: one step each.
                std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> steps;
                for (std::int64_t t = 0; t < options.tokens; ++t) {
                    auto token = tokenSelections(random, layers);
                    for (std::int64_t layer = 0; layer < layers; ++layer) {
                        // All layers of one token come before the next token: 31 layers and 2
                        // tokens give 62 steps, with step 31 back at layer 0.
                        steps.emplace_back(layer, std::move(token[static_cast<std::size_t>(layer)]));
                    }
                }
                // Reads `steps` by reference, so it is valid only within this run and for indices
                // below steps.size().
                const auto entryOf = [&](std::size_t step) -> const RoutedExpertContainers::Entry& {
                    return one.containers->container(steps[step].first, ExpertProjection::w1);
                };
                std::uint64_t expected = 0;
                for (std::size_t step = 0; step < steps.size(); ++step) {
                    // Counts whole tiles at their stride, because a tile is the unit of reading. A
                    // stride larger than the experts' own codes and scales is therefore part of
                    // the expected bytes.
                    expected += servingTiles(entryOf(step), steps[step].second).size() *
                                static_cast<std::uint64_t>(entryOf(step).layout().tileStride);
                }
                // The paged backend; with prefetch, each step's tiles are scheduled while the step
                // before it computes.
                const std::uint64_t before = backend.bytesRead().value;
                auto start = Clock::now();
                const auto prefetchStep = [&](std::size_t step) {
                    backend.prefetch(steps[step].first, {ExpertProjection::w1}, {steps[step].second});
                };
                // Step 0 has no earlier step to overlap with, so its prefetch is issued after the
                // clock starts and its reads count towards the measured time.
                if (prefetch) prefetchStep(0);
                for (std::size_t step = 0; step < steps.size(); ++step) {
                    // Has to come before runProjection: issued afterwards, the next layer's reads
                    // would have no computation left to overlap with. The last step has no
                    // successor and prefetches nothing.
                    if (prefetch && step + 1 < steps.size()) prefetchStep(step + 1);
                    (void)backend.runProjection(x, steps[step].first, ExpertProjection::w1, {steps[step].second});
                }
                const double backendSeconds = tools::secondsOf(Clock::now() - start);
                // The counter keeps running over the backend's whole life, so a run's own reads
                // are the difference.
                const std::uint64_t read = backend.bytesRead().value - before;
                if (read != expected) exact = false;

                // The tile reader alone: the same tiles in the same order, read size, queue depth,
                // read-ahead and schedule (with prefetch, a step's tiles scheduled before the step
                // before it is taken).
                auto pool = BufferPool::create(
                    BufferPoolConfiguration(slots, backend.pool()->slotBytes(), 16384, CachePolicy::none(), false));
                TileReaderConfiguration readerConfiguration;
                readerConfiguration.queueDepth = queueDepth;
                // Takes the read-ahead the backend reports as effective and not the configured
                // value, so both sides stay matched if the two differ.
                readerConfiguration.readAhead = backend.effectiveReadAhead();
                readerConfiguration.noCache = true;
                // One reader per layer, opened before the clock restarts so that opening files
                // does not lower the reader's rate.
                std::map<std::int64_t, std::shared_ptr<TileReader>> readers;
                for (std::int64_t layer = 0; layer < layers; ++layer) {
                    const auto& entry = one.containers->container(layer, ExpertProjection::w1);
                    readers[layer] = TileReader::openPath(entry.path(), readerConfiguration, pool);
                }
                // Tiles are resolved to regions ahead of time as well; the timed loop is left with
                // scheduling, acquiring and releasing.
                std::vector<std::vector<RegionDescriptor>> regions(steps.size());
                for (std::size_t step = 0; step < steps.size(); ++step) {
                    for (const std::int64_t tile : servingTiles(entryOf(step), steps[step].second)) {
                        regions[step].push_back(PagedRoutedExpertBackend::region(entryOf(step), tile));
                    }
                }
                start = Clock::now();
                if (prefetch) readers[steps[0].first]->schedule(regions[0]);
                for (std::size_t step = 0; step < steps.size(); ++step) {
                    // Each step is scheduled exactly once in either mode: here without prefetch,
                    // otherwise step 0 before the loop and step n + 1 during step n.
                    if (!prefetch) readers[steps[step].first]->schedule(regions[step]);
                    if (prefetch && step + 1 < steps.size())
                        readers[steps[step + 1].first]->schedule(regions[step + 1]);
                    // The bytes are not used, so each region is released as soon as it arrives.
                    // Held regions would occupy pool slots that the read-ahead needs.
                    for (const auto& region : regions[step])
                        readers[steps[step].first]->acquireRegion(region)->release();
                }
                const double readerSeconds = tools::secondsOf(Clock::now() - start);
                for (const auto& [layer, reader] : readers) {
                    // Taken before the reader is closed. The sums include the warm-up run, since
                    // they describe the read route and not the speed.
                    const auto statistics = reader->statistics();
                    if (statistics.uncachedRoutes) {
                        directReads += static_cast<std::uint64_t>(statistics.uncachedRoutes->directReadCount);
                        droppedReads += static_cast<std::uint64_t>(statistics.uncachedRoutes->cacheDroppedReadCount);
                    }
                    reader->close();
                }
                if (run < 0) continue;
                backendRates.push_back(static_cast<double>(expected) / backendSeconds / 1e9);
                readerRates.push_back(static_cast<double>(expected) / readerSeconds / 1e9);
                // Both rates divide the same byte count, so the inverse ratio of the times equals
                // the ratio of the rates. A reader time of 0.9 s against 1.0 s for the backend
                // gives 0.9: the backend reaches 90% of the reader's rate.
                ratios.push_back(readerSeconds / backendSeconds);
            }
            nlohmann::json row;
            row["transfer"] = mode == BufferTransferMode::copy ? "copy" : "adopt";
            row["next_layer_prefetch"] = prefetch;
            row["queue_depth"] = queueDepth;
            row["read_ahead"] = backend.effectiveReadAhead();
            row["tiles_per_dispatch"] = tilesPerDispatch;
            row["slots"] = slots;
            row["read_bytes"] = backend.pool()->slotBytes();
            row["backend_gbs"] = tools::median(backendRates);
            row["tile_reader_gbs"] = tools::median(readerRates);
            // Median of the per-run ratios, not the ratio of the two medians above, so each
            // backend run is judged against the reader run that followed it.
            row["ratio_to_tile_reader"] = tools::median(ratios);
            // Derived from the comparison readers' counters over all runs of this configuration.
            // "mixed" appears only when both direct reads and cache-dropped reads were counted.
            row["uncached_path"] = directReads > 0 && droppedReads == 0 ? "O_DIRECT"
                                   : directReads == 0                   ? "page cache dropped after each read"
                                                                        : "mixed";
            row["report"] = nlohmann::ordered_json(backend.report());
            results.push_back(row);
        }
    }
    report["results"] = results;
    report["bytes_read_equal_selected_tiles"] = exact;

    // Read amplification: bytes read over the selected experts' bytes, at 1 and 2 experts per tile.
    nlohmann::json amplification = nlohmann::json::object();
    for (const PagedUnit* unit : {&one, &two}) {
        const auto perTile = unit->containers->container(0, ExpertProjection::w1).expertsPerTile();
        // A new backend per unit starts its byte count afresh, so the total can be used below
        // without a difference.
        PagedRoutedExpertBackend backend(unit->containers,
                                         PagedBackendConfiguration(slots, queueDepth, readAhead, true, std::nullopt, 4,
                                                                   BufferTransferMode::copy, false, 0));
        std::mt19937_64 random(31);
        std::uint64_t selected = 0;
        // Each run is one token here, whatever --tokens says. There is no warm-up, because bytes
        // are counted and nothing is timed.
        for (int run = 0; run < options.runs; ++run) {
            const auto token = tokenSelections(random, unit->layers);
            for (std::int64_t layer = 0; layer < unit->layers; ++layer) {
                (void)backend.runProjection(x, layer, ExpertProjection::w1, {token[static_cast<std::size_t>(layer)]});
                // Only the selected experts' own bytes. At two experts per tile, 8 experts on 8
                // tiles read 16 experts' worth, a ratio of about 2.0; if two of them share a tile,
                // 7 tiles are read and 14 / 8 = 1.75. Any padding in the tile stride comes on top.
                selected += 8 * static_cast<std::uint64_t>(expertBytes);
            }
        }
        amplification[std::to_string(perTile) + "_experts_per_tile"] =
            static_cast<double>(backend.bytesRead().value) / static_cast<double>(selected);
    }
    report["read_amplification"] = amplification;
    // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw
    // and lose the whole report.
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    if (!exact) {
        std::cerr << "routed-expert-bench: bytes read differ from the selected tiles' bytes\n";
        return 1;
    }
    return 0;
}

}  // namespace

// Parses the options and either hands over to pagedBenchmark or runs the resident comparison
// itself. That comparison times the backend and a direct gather_qmm call on one generated layer at
// three dispatch sizes, each timing paired with a memory read pass of its own.
int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    Options options;
    // An option that needs a value but comes last fails its `i + 1 < argc` test and ends in
    // usage(), so argv is not read past its end.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--resident") {
            options.resident = true;
        } else if (arg == "--paged") {
            options.paged = true;
        } else if (arg == "--gib" && i + 1 < argc) {
            // Text that is not a number reads as 0 and is raised to 0.01 GiB, which still yields
            // one layer.
            options.gib = std::max(0.01, std::atof(argv[++i]));
        } else if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::max(3, std::atoi(argv[++i]));
        } else if (arg == "--tokens" && i + 1 < argc) {
            options.tokens = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            options.dir = argv[++i];
        } else {
            return usage();
        }
    }
    // Equal flags mean that neither or both modes were given; exactly one is required.
    if (options.resident == options.paged) return usage();
    if (options.paged) return pagedBenchmark(options);

    constexpr std::int64_t experts = 64;
    constexpr std::int64_t routed = 8;
    testing::SyntheticExpertUnitOptions unit;
    unit.layers = {0};
    unit.projections = {ExpertProjection::w1};
    unit.experts = experts;
    // 64 experts at 4 per tile fill 16 tiles, which makes the dispatch sizes tried below 1, 4 and
    // the whole stack.
    unit.expertsPerTile = 4;
    unit.repeatedSlots = 0;
    unit.rowsPerExpert = options.quick ? 512 : 2048;
    unit.inFeatures = options.quick ? 2048 : 7168;
    unit.seed = 20261216;

    std::optional<TemporaryFolder> folder;
    if (options.dir.empty()) folder.emplace("corvane-routed-expert-bench-");
    const std::string directory = options.dir.empty() ? folder->path() : options.dir;
    (void)testing::writeSyntheticExpertUnit(directory, unit);
    const auto containers = std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(directory));
    const auto& entry = containers->container(0, ExpertProjection::w1);
    // Same formula as in the paged flow; here 2048 x 7168 gives 7,340,032 bytes of codes and
    // 458,752 of scales, 7,798,784 per expert.
    const std::int64_t expertBytes =
        unit.rowsPerExpert * unit.inFeatures / 2 + unit.rowsPerExpert * unit.inFeatures / 32;

    nlohmann::json report;
    report["cpu"] = tools::cpuName();
    report["threads"] = tensor::detail::parallelism();
    report["runs"] = options.runs;
    report["tokens"] = options.tokens;
    report["experts_per_layer"] = experts;
    report["routed_per_token"] = routed;
    report["experts_per_tile"] = unit.expertsPerTile;
    report["rows_per_expert"] = unit.rowsPerExpert;
    report["in_features"] = unit.inFeatures;
    report["expert_bytes"] = expertBytes;
    report["container_bytes"] = containers->totalBytes();

    const std::size_t coldBytes = options.quick ? (std::size_t{256} << 20) : (std::size_t{1} << 30);
    // Measured here and once more after all comparisons. A gap between the two figures shows that
    // memory speed drifted while the benchmark ran.
    report["memory_read_gbs"] = tools::memoryReadBandwidth(options.runs, coldBytes);
    tools::PairedAnchor anchor(coldBytes);

    std::vector<float> xValues(static_cast<std::size_t>(options.tokens * unit.inFeatures));
    std::mt19937_64 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (float& value : xValues) value = uniform(random);
    const auto tokens = static_cast<std::int32_t>(options.tokens);
    const auto in = static_cast<std::int32_t>(unit.inFeatures);
    tensor::array x(xValues.data(), {tokens, in}, tensor::bfloat16);
    x.eval();

    nlohmann::json results = nlohmann::json::array();
    for (const std::int64_t perDispatch : {std::int64_t{1}, std::int64_t{4}, entry.layout().tileCount}) {
        ResidentRoutedExpertBackend backend(containers, perDispatch);
        // A reference into the backend, so it must not outlive it. The direct call below reads the
        // very same weights, which leaves the way they are called as the difference between the
        // two sides.
        const MXFP4Weights& stack = backend.residentStack(0, ExpertProjection::w1);
        std::vector<double> backendTimes, directTimes, backendRates, directRates, ratios, backendToRead, directToRead;
        // Restarted for each dispatch size, so all three sizes see the same sequence of
        // selections.
        std::mt19937_64 selections(99);
        // Two warm-up pairs, one in each order, then 2 x runs measured pairs. The default of 15
        // runs gives 30 pairs, 15 of them starting with the backend.
        for (int r = -2; r < options.runs * 2; ++r) {
            const Selection selection = makeSelection(selections, entry, options.tokens, experts, routed);
            // For one token at full size this is 8 x 7,798,784 = 62,390,272 bytes.
            const double bytes = static_cast<double>(selection.distinctExperts) * static_cast<double>(expertBytes);
            const auto timeBackend = [&] {
                // Kept directly before the clock, so both sides start right after the same kind of
                // memory traffic, and the bandwidth returned belongs to this one timing.
                const double read = anchor.pass();
                const auto start = Clock::now();
                const tensor::array y = backend.runProjection(x, 0, ExpertProjection::w1, selection.ids);
                const double t = tools::secondsOf(Clock::now() - start);
                return std::pair{t, read};
            };
            const auto timeDirect = [&] {
                // Built before the pass, so that creating the index array is neither timed nor
                // placed between the pass and the clock.
                const tensor::array indices(selection.stackIndices.data(), {tokens, static_cast<std::int32_t>(routed)},
                                            tensor::int32);
                const double read = anchor.pass();
                const auto start = Clock::now();
                // The two axes of size one let each token's input row broadcast against its
                // `routed` stack positions, so a single call covers tokens x routed experts.
                tensor::array y =
                    tensor::gather_qmm(tensor::reshape(x, {tokens, 1, 1, in}), stack.packed(), stack.scales(),
                                       std::nullopt, std::nullopt, indices, true, 32, 4, "mxfp4", false);
                // Evaluated inside the clock; otherwise the time could cover little more than
                // setting up the operation.
                y.eval();
                const double t = tools::secondsOf(Clock::now() - start);
                return std::pair{t, read};
            };
            // Alternate which goes first, so neither always runs on a machine the other warmed.
            std::pair<double, double> ours, direct;
            // In C++ -1 % 2 is -1 and not 1, so the test against 0 also sends the warm-up r = -1
            // to the other branch.
            if (r % 2 == 0) {
                ours = timeBackend();
                direct = timeDirect();
            } else {
                direct = timeDirect();
                ours = timeBackend();
            }
            if (r < 0) continue;
            backendTimes.push_back(ours.first);
            directTimes.push_back(direct.first);
            backendRates.push_back(bytes / ours.first / 1e9);
            directRates.push_back(bytes / direct.first / 1e9);
            // Above 1 means the backend was faster than the direct call: 1.1 ms direct against 1.0
            // ms gives 1.1.
            ratios.push_back(direct.first / ours.first);
            // Each rate is divided by the bandwidth of its own pass, so a machine that slows down
            // for a moment lowers both terms. 60 GB/s after a pass at 80 GB/s gives 0.75.
            backendToRead.push_back(bytes / ours.first / 1e9 / ours.second);
            directToRead.push_back(bytes / direct.first / 1e9 / direct.second);
        }
        nlohmann::json row;
        row["backend"] = "resident";
        row["tiles_per_dispatch"] = perDispatch;
        row["backend_median_us"] = tools::median(backendTimes) * 1e6;
        row["gather_qmm_median_us"] = tools::median(directTimes) * 1e6;
        // Over the distinct selected experts' bytes of each run.
        row["backend_gbs"] = tools::median(backendRates);
        row["gather_qmm_gbs"] = tools::median(directRates);
        row["ratio_to_gather_qmm"] = tools::median(ratios);
        row["backend_ratio_to_memory_read"] = tools::median(backendToRead);
        row["gather_qmm_ratio_to_memory_read"] = tools::median(directToRead);
        results.push_back(row);
    }
    report["results"] = results;
    report["memory_read_gbs_after"] = tools::memoryReadBandwidth(options.runs, coldBytes);
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
