// qwen-expert-bench [--folder DIR] [--seconds S] [--queue-depth N] [--experts-per-dispatch N] [--runs N]
// Writes the bench preset's plain Qwen MoE checkpoint (2 layers of 64 experts, 8 per token) and its
// expert containers into DIR (a fresh temporary folder by default; its free space is checked first),
// then, in each of the runs (3 by default), measures uncached the anchor, the storage benchmark's
// random read rate at the tile stride and the same queue depth over one container file, and then the
// streamed expert backend's gather rate (routed tiles read, wrapped and multiplied per second), and
// the Qwen4 expert store's gather rate over the bench preset's container (each layer's chosen tiles
// read through one read pipeline and handed out as they land, per second, the layer's files dropped
// from the page cache first).
// Prints JSON with every run and the medians of the rates and of their ratios to the anchor.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/checkpoint/testing/QwenTinyCheckpoint.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"
#include "qwen4/experts/QwenStreamedExpertBackend.hpp"
#include "qwen4/experts/testing/QwenTinyExpertContainers.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/ops/Creation.hpp"
#include "tools/support/HelpOption.hpp"

using namespace corvane;

namespace {

// The three values stay fixed for the whole program, so each measurement in each run works at the
// same queue depth and for the same time. perDispatch reaches the streamed backend alone.
struct BenchOptions {
    double seconds = 5;
    std::int64_t queueDepth = 4;
    std::int64_t perDispatch = 8;
};

// Takes the first "model name" line and returns what follows the colon and the one space after it,
// so "model name : X1" gives "X1". Where the file cannot be read or has no such line, the loop
// ends without a match and the fallback text is reported.
std::string cpuName() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

// An absent option gives the fallback without any parsing. Text without leading digits, a value
// too large for 64 bits, zero and negatives all throw, which main turns into exit status 1.
// Callers can therefore divide by the result or use it as a count without testing for zero.
std::int64_t number(const std::map<std::string, std::string>& values, const std::string& key, std::int64_t fallback) {
    const auto found = values.find(key);
    if (found == values.end()) return fallback;
    std::int64_t out = 0;
    const auto parsed = std::from_chars(found->second.data(), found->second.data() + found->second.size(), out);
    if (parsed.ec != std::errc() || out < 1) throw std::invalid_argument(key + " must be a positive number");
    return out;
}

// Takes its own copy, so sorting leaves the caller's run order alone. An even count averages the
// two middle values: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and gives (2 + 3) / 2 = 2.5. The empty
// case is tested first because n / 2 - 1 would wrap around for n = 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Uncached random reads of one tile stride over one container file.
double anchorRate(const QwenExpertContainers::Entry& sample, const BenchOptions& options, nlohmann::json& run) {
    // The values are matched to the configuration's members by position, so a change in the order
    // of those members has to be repeated here. The read size is the sample's tile stride, which
    // keeps the anchor's reads as large as the tiles it is compared with.
    const BenchmarkConfiguration anchor{sample.path,
                                        sample.layout.tileStride,
                                        options.queueDepth,
                                        options.seconds,
                                        0.5,
                                        AccessPattern::random,
                                        IOMode::pread,
                                        DispatchIOChannelMode::one,
                                        true,
                                        7,
                                        false,
                                        1};
    const BenchmarkResult result = StorageBenchmark::run(anchor);
    run["anchor"] = {{"cache_route", result.workload.cacheRoute}, {"mb_per_second", result.io.throughputMbPerSecond}};
    return result.io.throughputMbPerSecond;
}

// Random routings of `expertsPerToken` of the experts for 4 tokens a layer, gathered as the MoE block
// gathers them: gate and up over the tokens, down over one row per (token, slot).
double streamedRate(const QwenExpertContainers& containers, const qwen4testing::TinyCheckpointSizes& sizes,
                    const BenchOptions& options, std::uint64_t seed, nlohmann::json& run) {
    QwenStreamedExpertBackend::Configuration configuration;
    // With no cache budget here and the none policy below, the run is set up to measure storage.
    // Tiles kept from an earlier pass would lift the rate without any reading, and the layers come
    // round again and again.
    configuration.cacheBudgetExperts = 0;
    configuration.queueDepth = options.queueDepth;
    configuration.readAhead = 8;
    configuration.noCache = true;
    configuration.cachePolicy = CachePolicy::none();
    configuration.prefetchScope = QwenStreamedExpertBackend::PrefetchScope::layer;
    configuration.expertsPerDispatch = options.perDispatch;
    QwenStreamedExpertBackend backend(containers, QwenMoEConfig{}, configuration);
    std::uint64_t state = seed;
    // This is the SplitMix64 generator: the state advances by a fixed step, and shifts and
    // multiplications scramble a copy of it. Unsigned overflow wraps by definition, so a seed
    // gives the same sequence of routings on each machine.
    const auto next = [&] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    constexpr std::int32_t tokens = 4;
    const auto perToken = static_cast<std::size_t>(sizes.expertsPerToken);
    // Zeros are enough as input because the routings are drawn below and do not depend on these
    // values.
    const tensor::array x = tensor::zeros({tokens, static_cast<std::int32_t>(sizes.hidden)}, tensor::float32);
    // One row for each (token, slot) pair: with 4 tokens and 8 experts per token that is 32 rows,
    // matching the 32 one-expert rows of the routing built for the down projection.
    const tensor::array activation =
        tensor::zeros({tokens * static_cast<std::int32_t>(perToken), static_cast<std::int32_t>(sizes.moeIntermediate)},
                      tensor::float32);
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    std::int64_t gathers = 0;
    // The clock is tested only between layers, so a layer that has begun is finished even when the
    // time runs out. The layer index wraps, giving 0, 1, 0, 1 for two layers.
    for (std::int64_t layer = 0; MonotonicClock::secondsSince(start) < options.seconds;
         layer = (layer + 1) % sizes.layers) {
        QwenRouting ids(tokens);
        for (auto& row : ids) {
            // Draws again on a duplicate, so a token's experts are distinct, while two tokens may
            // still share one. The loop can end only if the model has at least perToken experts.
            while (row.size() < perToken) {
                const auto expert = static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(sizes.experts));
                if (std::find(row.begin(), row.end(), expert) == row.end()) row.push_back(expert);
            }
        }
        // Comes before the three gathers and passes the routing for the whole layer, in keeping
        // with the layer prefetch scope set above. Asking later would leave the gathers nothing to
        // gain from it.
        backend.prefetchLayer(layer, ids);
        for (const auto projection : {QwenExpertProjection::gateProj, QwenExpertProjection::upProj}) {
            (void)backend.gatherRoutedExperts(x, layer, projection, ids);
            ++gathers;
        }
        // Flattens the routing in token order, then slot order, so that row i belongs to row i of
        // the activation. For example {{3, 5}, {5, 9}} becomes {{3}, {5}, {5}, {9}}, and the
        // shared expert 5 keeps both of its rows.
        QwenRouting single;
        for (const auto& row : ids) {
            for (const std::int64_t expert : row) single.push_back({expert});
        }
        (void)backend.gatherRoutedExperts(activation, layer, QwenExpertProjection::downProj, single);
        ++gathers;
    }
    // Read again after the loop, since the last layer may run past the requested time. The rate
    // must be divided by the time really spent, and taking it before shutdown keeps the teardown
    // out.
    const double elapsed = MonotonicClock::secondsSince(start);
    const QwenGatherPhases::Totals phases = backend.phases().totals();
    // Megabytes are decimal here: 5,000,000,000 bytes in 2.5 seconds give 2000. The loop ends only
    // after at least one second, so the divisor is never zero.
    const double rate = static_cast<double>(backend.bytesRequested()) / elapsed / 1e6;
    backend.shutdown();
    run["streamed_gather"] = {{"gathers", gathers},
                              {"tiles", backend.expertReads()},
                              {"bytes", backend.bytesRequested()},
                              {"seconds", elapsed},
                              {"acquire_wait_seconds", backend.acquireWaitSeconds()},
                              {"phase_seconds",
                               {{"weights", phases.weightsSeconds},
                                {"express", phases.expressSeconds},
                                {"eval", phases.evalSeconds},
                                {"release", phases.releaseSeconds}}},
                              {"mb_per_second", rate}};
    return rate;
}

// Asks the kernel to drop a file's cached pages, so that the next reads come from the device.
void dropCachedPages(const std::string& path) {
    // A file that cannot be opened ends the benchmark through the exception. In the advice that
    // follows, offset 0 with length 0 means the whole file, and its result is not looked at
    // because it is only a hint.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error("cannot open " + path);
    (void)::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    ::close(descriptor);
}

// The gathering thread's time: waiting for tiles.
struct GatherShares : Qwen4ExpertStackProfile {
    // Sums the waits reported in nanoseconds as seconds, so 1,500,000 adds 0.0015. Tile request
    // counts are ignored because the report takes its read counts from the pipeline's own
    // counters.
    double waitSeconds = 0;
    void addTileRequests(std::int64_t) override {}
    void addExpertWait(std::uint64_t nanoseconds) override { waitSeconds += static_cast<double>(nanoseconds) / 1e9; }
};

// Random selections of `expertsPerToken` experts a layer, gathered as the Qwen4 model gathers them:
// every tile of the layer handed to one read pipeline (uncached, `queueDepth` reads at the device, an
// arena for the layer's tiles) and each expert taken as its three tiles land.
double storeRate(const std::shared_ptr<const Qwen4Container>& container, const BenchOptions& options,
                 std::uint64_t seed, nlohmann::json& run) {
    const Qwen4Config& config = container->config();
    ReadPipelineConfiguration configuration;
    // Room for three tiles (gate, up and down) of each chosen expert: 8 experts need 24 tiles. The
    // stride of layer00's gate tiles stands for those of all layers and projections, so a
    // container with larger tiles elsewhere would need another calculation.
    configuration.arenaBytes = static_cast<std::int64_t>(Qwen4ReadArena::mappedBytes(
        3 * static_cast<std::uint64_t>(config.expertsPerToken) *
        Qwen4ReadArena::readBytes(static_cast<std::uint64_t>(
            container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::gate).tileStride))));
    configuration.queueDepth = options.queueDepth;
    configuration.noCache = true;
    // Shared with the store but also held here, because its counters are read before and after the
    // gathers.
    const auto pipeline = std::make_shared<ReadPipeline>(configuration);
    const auto store = Qwen4ExpertStore::make(std::make_shared<Qwen4WeightReads>(container, pipeline), false);
    GatherShares shares;
    std::uint64_t state = seed;
    const auto next = [&] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::int64_t gathers = 0;
    std::int64_t bytes = 0;
    // Holds the time of the gathers alone. The loop below still stops on wall time, which includes
    // dropping pages and drawing experts, so this sum comes out smaller than the requested
    // seconds.
    double measured = 0;
    // A starting point to subtract later, so that anything read while the store was being built
    // stays out of the reported counts.
    const ReadPipelineCounters before = pipeline->counters();
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    for (std::int64_t layer = 0; MonotonicClock::secondsSince(start) < options.seconds;
         layer = (layer + 1) % config.numberOfLayers) {
        const std::string unit = Qwen4Manifest::layerUnit(layer);
        // Done on every pass, as the layers repeat, and before the gather's clock starts, so that
        // this upkeep does not lower the rate.
        for (const Qwen4ExpertProjection projection : allQwen4ExpertProjections) {
            dropCachedPages(container->path(container->manifest().tileFile(unit, rawValue(projection)).path));
        }
        std::vector<std::int64_t> ids;
        // One set of distinct experts for the layer, rather than one per token as in streamedRate.
        // It needs at least expertsPerToken routed experts to finish.
        while (static_cast<std::int64_t>(ids.size()) < config.expertsPerToken) {
            const auto expert =
                static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(config.routedExpertCount));
            if (std::find(ids.begin(), ids.end(), expert) == ids.end()) ids.push_back(expert);
        }
        const std::uint64_t began = MonotonicClock::nowNanoseconds();
        Qwen4ExpertStore::Gather gather = store->gather(unit, ids, 0, &shares);
        // Each call hands out the experts that are ready, possibly fewer than were asked for, so
        // the loop continues until the gather reports that it is done. Stopping earlier would
        // leave experts out of both the bytes and the time.
        while (!gather.done()) {
            for (const Qwen4ExpertStore::Expert& expert : gather.next()) {
                for (const AffineWeights* weights : {&expert.gate, &expert.up, &expert.down}) {
                    // Counts the sizes of the arrays handed out, not the tile strides, so any
                    // padding inside a stride does not count towards the rate.
                    bytes += static_cast<std::int64_t>(weights->packed().nbytes() + weights->scales().nbytes() +
                                                       weights->biases().nbytes());
                }
            }
        }
        measured += static_cast<double>(MonotonicClock::nowNanoseconds() - began) / 1e9;
        ++gathers;
    }
    const double rate = measured > 0 ? static_cast<double>(bytes) / measured / 1e6 : 0.0;
    const ReadPipelineCounters reads = pipeline->counters().since(before);
    run["store_gather"] = {
        {"gathers", gathers},
        {"tile_stride_bytes", container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::gate).tileStride},
        {"tile_reads", reads.kind(ReadKind::expert).landed},
        {"bytes", bytes},
        {"seconds", measured},
        {"mb_per_second", rate},
        {"expert_wait_seconds", shares.waitSeconds},
        {"device_busy_seconds", reads.busySeconds},
        {"most_in_flight", reads.peakInFlight},
        {"engine", reads.engine}};
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: qwen-expert-bench [--folder DIR] [--seconds S] [--queue-depth N] [--experts-per-dispatch "
                     "N] [--runs N]\n";
        return 0;
    }
    try {
        std::map<std::string, std::string> values;
        // Arguments are taken in pairs of name and value, and the bound keeps argv[i + 1] within
        // range. An option given twice keeps its last value.
        for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
        BenchOptions options;
        // The time applies to each of the three measurements in a run, so the defaults of 5
        // seconds and 3 runs come to about 45 seconds, besides writing the files.
        options.seconds = static_cast<double>(number(values, "--seconds", 5));
        options.queueDepth = number(values, "--queue-depth", 4);
        options.perDispatch = number(values, "--experts-per-dispatch", 8);
        const std::int64_t runs = number(values, "--runs", 3);
        // Declared outside the branch so that the temporary folder lives until the runs are over.
        // The containers are loaded from it, and leaving the branch would otherwise destroy it.
        std::optional<TemporaryFolder> scratch;
        std::string folder;
        if (values.contains("--folder")) {
            folder = values["--folder"];
            std::filesystem::create_directories(folder);
        } else {
            scratch.emplace("qwen-expert-bench-");
            folder = scratch->path();
        }
        const qwen4testing::TinyCheckpointSizes sizes =
            qwen4testing::checkpointPreset(qwen4testing::TinyPreset::bench, {});
        // Space is checked before each of the two writes, and the second check sees what the first
        // write has left.
        qwen4testing::requireFreeSpace(folder, qwen4testing::checkpointBytesBound(sizes));
        qwen4testing::writeTinyQwenCheckpoint(folder, 21, sizes);
        // Needs the checkpoint already in the folder, since the expert containers are made from
        // it.
        qwen4testing::writeExpertContainers(folder, folder + "/experts", 22);
        const QwenExpertContainers containers = QwenExpertContainers::load(folder + "/experts");
        // A reference into containers, which must therefore outlive it. This one entry supplies
        // both the anchor's file and the tile stride in the report.
        const QwenExpertContainers::Entry& sample = containers.entry(0, QwenExpertProjection::gateProj);
        const std::string storeFolder = folder + "/container";
        const qwen4testing::TinyContainerOptions containerOptions =
            qwen4testing::containerPreset(qwen4testing::TinyPreset::bench, {});
        qwen4testing::requireFreeSpace(folder, qwen4testing::containerBytesBound(containerOptions));
        qwen4testing::writeTinyContainer(storeFolder, containerOptions);
        const std::shared_ptr<const Qwen4Container> container = Qwen4Container::load(storeFolder);

        std::vector<double> anchors, streamed, ratios, stored, storeRatios;
        nlohmann::json runList = nlohmann::json::array();
        // The anchor is measured afresh in each run, close in time to the gathers it is compared
        // with, so a drift in the device's speed affects both sides of a ratio.
        for (std::int64_t r = 0; r < runs; ++r) {
            nlohmann::json run;
            const double anchor = anchorRate(sample, options, run);
            // The seed moves with the run: 99, 100, 101 here and 199, 200, 201 for the store. Runs
            // thus choose different experts, while a repeated benchmark draws the same sequences.
            const double gather = streamedRate(containers, sizes, options, 99 + static_cast<std::uint64_t>(r), run);
            // A gather rate of 1500 over an anchor of 2000 gives 0.75. An anchor of zero gives 0
            // instead of a division by zero, which would not be a usable number in the JSON.
            run["ratio"] = anchor > 0 ? gather / anchor : 0.0;
            const double gathered = storeRate(container, options, 199 + static_cast<std::uint64_t>(r), run);
            run["store_ratio"] = anchor > 0 ? gathered / anchor : 0.0;
            stored.push_back(gathered);
            storeRatios.push_back(run["store_ratio"].get<double>());
            anchors.push_back(anchor);
            streamed.push_back(gather);
            ratios.push_back(run["ratio"].get<double>());
            runList.push_back(run);
        }
        // The median ratio is taken over the runs' own ratios, not from the two median rates. With
        // gathers of 900, 1000 and 3600 over anchors of 1000, 2000 and 4000, the ratios are 0.9,
        // 0.5 and 0.9 with median 0.9, while the medians alone would give 1000 / 2000 = 0.5.
        const nlohmann::json out{
            {"cpu", cpuName()},
            {"tile_stride_bytes", sample.layout.tileStride},
            {"queue_depth", options.queueDepth},
            {"experts_per_dispatch", options.perDispatch},
            {"seconds_each", options.seconds},
            {"anchor",
             {{"what", "storage benchmark, uncached random pread at the tile stride"},
              {"median_mb_per_second", median(anchors)}}},
            {"streamed_gather",
             {{"what", "streamed expert backend gathers, uncached, layer prefetch"},
              {"median_mb_per_second", median(streamed)}}},
            {"median_ratio", median(ratios)},
            {"runs", runList},
            {"expert_store_gather",
             {{"what",
               "Qwen4 expert store gathers, layer files dropped from the page cache, every tile of a layer "
               "in one read pipeline"},
              {"median_mb_per_second", median(stored)},
              {"median_ratio", median(storeRatios)}}}};
        // Bytes that are not valid UTF-8, as a system string could contain, are replaced instead
        // of making the dump throw, so finished measurements are not lost at the last step.
        std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } catch (const std::exception& error) {
        // Errors go to standard error, which keeps standard output free for the JSON document.
        std::fprintf(stderr, "qwen-expert-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
