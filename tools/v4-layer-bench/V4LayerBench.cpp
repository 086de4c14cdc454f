// v4-layer-bench: how well each V4 layer kind hides its reads behind its compute in a decode.
// It reads a published V4 artifact of the bench preset (generated under a work folder after a
// free-space check, or an earlier `v4-tiny-generate --artifact --out DIR` folder given with
// --reuse, kept read-only), opens every layer unit over one read pipeline around the page cache, as
// a run does (each layer's dense reads submitted while the layer before it runs, its experts read
// as they are announced and computed as they land), prefills a short prompt, then runs decode
// passes through every layer as the session does, with the boundary reclaim (every boundary) after
// each layer.
//
// Per layer and run it measures the wall time of the layer's decode steps (output evaluated), the
// decode thread's waits for dense reads and for expert reads, the bytes landed, and the time the
// device was busy. read = the layer's dense and expert bytes at storage-benchmark's uncached random
// rate over the layer's expert container at the tile size and the pipeline's queue depth, measured
// in the same run; compute = wall − dense read wait − expert read wait. The target is wall ≤ 1.15 ×
// max(read, compute) per layer. The JSON gives the medians over runs, bytes per token, the reclaim
// share and the CPU's name.
//
// --cross-layer-tiles N runs the experts through the run-scoped residency, as the session does,
// reading the coming token's tiles of the token-hash layers ahead, at most N tiles (0: a backend
// per layer step, no read-ahead across layers); --tiles-per-dispatch sets the dispatch group;
// --queue-depth the pipeline's reads at the device.
//
//   v4-layer-bench [--reuse DIR | --work-dir DIR] [--runs N] [--tokens N] [--prompt N]
//                  [--queue-depth N] [--cross-layer-tiles N] [--tiles-per-dispatch N]
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-arithmetic/CompiledSinkhornCache.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"
#include "deepseek-v4/layers/DeepSeekV4ModelPlan.hpp"
#include "deepseek-v4/layers/HashWindowBlockUnit.hpp"
#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "platform/files/UncachedFile.hpp"
#include "platform/files/WholeFile.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/tensor.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/DropPageCache.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"
#include "tools/support/UncachedReadAnchor.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Phase = DeepSeekV4PhaseAccounting::Phase;

// The bench preset's checkpoint and artifact together take about 9.7 GB; a little room on top.
constexpr std::uint64_t generatedBytesNeeded = 11ull << 30;

void printUsage(std::ostream& out) {
    out << "usage: v4-layer-bench [--reuse DIR | --work-dir DIR] [--runs N] [--tokens N] [--prompt N] "
           "[--queue-depth N] [--cross-layer-tiles N] [--tiles-per-dispatch N]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "v4-layer-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

struct Options {
    fs::path workDirectory = fs::temp_directory_path();
    std::optional<fs::path> reuse;
    std::int64_t runs = 5;
    std::int64_t tokens = 2;
    std::int64_t prompt = 16;
    std::int64_t queueDepth = 4;
    std::int64_t crossLayerTiles = 0;
    std::int64_t tilesPerDispatch = 4;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (arg == "--work-dir") {
            o.workDirectory = value;
        } else if (arg == "--reuse") {
            o.reuse = value;
        } else if (arg == "--runs") {
            o.runs = tools::parsePositive(value, "--runs", usage);
        } else if (arg == "--tokens") {
            o.tokens = tools::parsePositive(value, "--tokens", usage);
        } else if (arg == "--prompt") {
            o.prompt = tools::parsePositive(value, "--prompt", usage);
        } else if (arg == "--queue-depth") {
            o.queueDepth = tools::parsePositive(value, "--queue-depth", usage);
            if (o.queueDepth > 64) usage("--queue-depth must be at most 64");
        } else if (arg == "--cross-layer-tiles") {
            o.crossLayerTiles = value == "0" ? 0 : tools::parsePositive(value, "--cross-layer-tiles", usage);
            if (o.crossLayerTiles > 4096) usage("--cross-layer-tiles must be at most 4096");
        } else if (arg == "--tiles-per-dispatch") {
            o.tilesPerDispatch = tools::parsePositive(value, "--tiles-per-dispatch", usage);
            if (o.tilesPerDispatch > 256) usage("--tiles-per-dispatch must be at most 256");
        } else {
            usage("unknown option " + arg);
        }
    }
    return o;
}

// Seeded values in [-1, 1) as float32 of `shape`.
tensor::array seededRows(std::uint64_t seed, int rows, int streams, int hidden) {
    std::vector<float> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(streams) *
                              static_cast<std::size_t>(hidden));
    std::uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (float& v : values) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<float>(static_cast<double>(state >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0);
    }
    tensor::array a(values.data(), {rows, streams, hidden}, tensor::float32);
    a.eval();
    return a;
}

// storage-benchmark's uncached random read rate over one file at one read size and queue depth.
nlohmann::json anchor(const fs::path& file, std::int64_t readSize, std::int64_t queueDepth) {
    return tools::uncachedReadAnchor(file, readSize, queueDepth, AccessPattern::random, 3, 7);
}

// One layer of the model with what a step runs over, and its per-run figures.
struct BenchLayer {
    DeepSeekV4LayerPlan plan;
    std::shared_ptr<DeepSeekV4LayerArtifact> unit;
    std::shared_ptr<const DeepSeekV4ExpertUnit> experts;
    std::shared_ptr<PipelinedRoutedExpertBackend> backend;
    std::variant<std::monostate, DeepSeekV4HashWindowBlock::State, DeepSeekV4CompressedIndexedBlock::State,
                 DeepSeekV4CompressedLearnedBlock::State>
        state;
    // Per run, summed over its tokens: the decode thread's waits for dense and expert reads, the
    // time the device was busy during the step.
    std::vector<double> wall, denseRead, ioWait, readBusy;
    std::vector<std::uint64_t> denseBytes, bytesOfExperts;
};

const char* kindName(const DeepSeekV4LayerPlan& plan) {
    if (std::holds_alternative<DeepSeekV4HashWindowBlock::Geometry>(plan.kind)) return "hash-window";
    if (std::holds_alternative<DeepSeekV4CompressedLearnedBlock::Geometry>(plan.kind)) return "ratio-128";
    return plan.usesTokenHashRouting() ? "ratio-4 token-hash" : "ratio-4 learned";
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    const Options options = parse(argc, argv);
    const fs::path folder =
        options.reuse ? *options.reuse : options.workDirectory / ("v4-layer-bench-" + std::to_string(::getpid()));
    // Only a folder this run generated is removed.
    const auto removeGenerated = [&] {
        if (!options.reuse) fs::remove_all(folder);
    };
    try {
        if (!options.reuse) {
            struct statvfs volume {};
            if (::statvfs(options.workDirectory.c_str(), &volume) != 0) {
                usage("cannot inspect " + options.workDirectory.string());
            }
            const std::uint64_t freeBytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
            if (freeBytes < generatedBytesNeeded) {
                std::cerr << "v4-layer-bench: " << options.workDirectory << " has " << freeBytes
                          << " bytes free; the bench artifact needs " << generatedBytesNeeded << "\n";
                return 1;
            }
            const auto preset = v4generator::V4TinyPreset::bench;
            v4generator::generateV4TinyCheckpoint(
                folder.string(), v4generator::v4TinyPresetOptions(preset, v4generator::v4TinyPresetSeed(preset)));
            (void)v4generator::writeV4Artifact(folder.string(), (folder / "artifact").string(), 1);
        }
        const DeepSeekV4Config config = DeepSeekV4Config::fromFile((folder / "config.json").string());
        const DeepSeekV4ArtifactIndex index = DeepSeekV4ArtifactIndex::decode(
            readWholeFile((folder / "artifact" / "index.json").string(), FileReadCap{"index", 8u << 20}), config);
        const DeepSeekV4ModelPlan plan = DeepSeekV4ModelPlan::make(config);

        auto phases = std::make_shared<DeepSeekV4PhaseAccounting>(nullptr);
        const std::int64_t tilesPerDispatch = options.tilesPerDispatch;
        // The arena as a run prices it: a layer's routed reads, two layers' dense reads (the one
        // running and the next read ahead) and the token-hash tiles read ahead, in whole granules.
        std::shared_ptr<ReadPipeline> pipeline;
        std::shared_ptr<DeepSeekV4WeightReads> reads;
        std::vector<BenchLayer> layers;
        for (const DeepSeekV4LayerPlan& layerPlan : plan.layers) {
            const std::int64_t number = layerPlan.layer();
            const std::string id = (number < 10 ? "layers0" : "layers") + std::to_string(number);
            const fs::path unitFolder = folder / "artifact" / id;
            const std::string manifest =
                readWholeFile((unitFolder / "manifest.json").string(), FileReadCap{"manifest", 8u << 20});
            DeepSeekV4LayerArtifact::OpenOptions unitOptions;
            unitOptions.unitFolder = unitFolder.string();
            unitOptions.phaseAccounting = phases;
            unitOptions.fileAccess.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
            unitOptions.tileDigestPolicy = TileDigestPolicy::trustHeldAuthority(
                HeldVerificationAuthority{.sourceRepository = index.sourceRepository,
                                          .sourceRevision = index.sourceRevision,
                                          .verifiedFileCount = 1,
                                          .verifiedBytes = 1,
                                          .holder = nullptr});
            BenchLayer layer;
            layer.plan = layerPlan;
            layer.unit = DeepSeekV4LayerArtifact::open(manifest, id, unitOptions);
            layer.experts =
                DeepSeekV4ExpertUnit::open(manifest, id, unitFolder.string(), ModelFileAccess::defaultAccess(),
                                           DeepSeekV4ExpertGeometry::fromConfig(config), {}, {});
            layers.push_back(std::move(layer));
        }
        std::uint64_t widestLayer = 0, widestTile = 0, widestTable = 0;
        const auto granules = [](std::uint64_t bytes) { return (bytes + 16383) / 16384 * 16384; };
        for (const BenchLayer& layer : layers) {
            std::uint64_t pass = 0;
            for (const std::uint64_t length : layer.unit->passReadLengths()) pass += granules(length);
            widestLayer = std::max(widestLayer, pass);
            widestTable = std::max(widestTable, granules(layer.unit->widestTableBytes()));
            for (const auto& [key, entry] : layer.experts->containers()->entries()) {
                widestTile = std::max(widestTile, granules(static_cast<std::uint64_t>(entry.layout().tileStride)));
            }
        }
        ReadPipelineConfiguration readConfiguration;
        readConfiguration.readAheadBytes =
            static_cast<std::int64_t>(widestLayer + widestTile * static_cast<std::uint64_t>(options.crossLayerTiles));
        readConfiguration.arenaBytes =
            readConfiguration.readAheadBytes +
            static_cast<std::int64_t>(widestLayer + widestTable +
                                      widestTile * static_cast<std::uint64_t>(config.expertsPerToken * 3));
        readConfiguration.queueDepth = options.queueDepth;
        readConfiguration.noCache = true;
        pipeline = std::make_shared<ReadPipeline>(readConfiguration);
        reads = std::make_shared<DeepSeekV4WeightReads>(pipeline, layers.front().unit->fileAccess(),
                                                        static_cast<std::int64_t>(layers.size()));
        for (BenchLayer& layer : layers) layer.unit->attachReads(reads);
        if (options.crossLayerTiles == 0) {
            for (BenchLayer& layer : layers) {
                layer.backend = deepSeekV4ExpertBackend(reads, {layer.experts->containers()}, tilesPerDispatch, phases);
            }
        }
        // With cross-layer read-ahead the experts go through one residency for the run, as in the
        // session: one backend for every layer, the token-hash layers' tiles read ahead.
        std::shared_ptr<DeepSeekV4RunExperts> residency;
        std::vector<DeepSeekV4RunExperts::HashRoutedLayer> hashRouted;
        if (options.crossLayerTiles > 0) {
            std::vector<std::shared_ptr<const RoutedExpertContainers>> units;
            for (const BenchLayer& layer : layers) units.push_back(layer.experts->containers());
            residency = DeepSeekV4RunExperts::create(
                reads, std::move(units), DeepSeekV4RunExperts::Configuration{tilesPerDispatch, options.crossLayerTiles},
                phases);
            for (BenchLayer& layer : layers) {
                layer.backend = residency->backend(layer.plan.layer());
                if (!layer.plan.usesTokenHashRouting()) continue;
                const std::int64_t number = layer.plan.layer();
                hashRouted.push_back(
                    {number, layer.unit->cachedExpertMap("layers." + std::to_string(number) + ".ffn.gate.tid2eid",
                                                         config.vocabularySize, config.expertsPerToken,
                                                         config.routedExpertCount, [] {})});
            }
        }

        tools::flushAndDropPageCache(folder / "artifact");

        DeepSeekV4ExecutionControl control(std::make_shared<DeepSeekV4BoundaryReclaimPolicy>());
        const auto check = DeepSeekV4ExecutionControl::cancellationCheck(
            std::shared_ptr<const DeepSeekV4ExecutionControl>(&control, [](const DeepSeekV4ExecutionControl*) {}));
        const DeepSeekV4BoundaryReclaimPolicy& reclaim = *control.boundaryReclaim();
        const int M = static_cast<int>(config.hyperConnectionMultiplicity);
        const int H = static_cast<int>(config.hiddenSize);
        const std::int64_t V = config.vocabularySize;
        const auto tokenAt = [&](std::int64_t position) { return (position * 37 + 11) % V; };
        const std::int64_t limit = options.prompt + 1 + options.runs * options.tokens;

        // One layer step as the session runs it: prefill (no position) or decode at `position`, the
        // hyper-connection splits compiled as the model's are.
        CompiledSinkhornCache compiledSinkhorn;
        const DeepSeekV4LayerCompute compute{nullptr, DeepSeekV4Compile::compiledSplits(compiledSinkhorn)};
        const auto step = [&](BenchLayer& layer, const tensor::array& x, std::optional<std::int64_t> position) {
            namespace W = DeepSeekV4HashWindowBlock;
            namespace B = DeepSeekV4CompressedIndexedBlock;
            namespace L = DeepSeekV4CompressedLearnedBlock;
            PipelinedRoutedExpertBackend& experts = *layer.backend;
            const DeepSeekV4LayerPlan& p = layer.plan;
            if (const auto* hashWindow = std::get_if<W::Geometry>(&p.kind)) {
                const W::Geometry& g = *hashWindow;
                if (!position) {
                    std::vector<std::int64_t> ids;
                    for (std::int64_t t = 0; t < options.prompt; ++t) ids.push_back(tokenAt(t));
                    auto r =
                        W::prefillPaged(x, ids, V, layer.unit, layer.experts, g, experts, limit, {}, check, compute);
                    layer.state = std::move(*r.state);
                    return r.residual;
                }
                auto r = W::decodePaged(x, tokenAt(*position), V, layer.unit, layer.experts, g, experts, *position,
                                        std::get<W::State>(layer.state), {}, check, compute);
                layer.state = std::move(r.state);
                return r.residual;
            }
            if (const auto* learned = std::get_if<L::Geometry>(&p.kind)) {
                const L::Geometry& g = *learned;
                if (!position) {
                    auto r = L::prefillPaged(x, layer.unit, layer.experts, g, experts, limit, {}, check, compute);
                    layer.state = std::move(*r.state);
                    return r.residual;
                }
                auto r = L::decodePaged(x, layer.unit, layer.experts, g, experts, *position,
                                        std::get<L::State>(layer.state), {}, check, compute);
                layer.state = std::move(r.state);
                return r.residual;
            }
            const B::Geometry& g = std::get<B::Geometry>(p.kind);
            const bool hash = g.routingKind == B::RoutingKind::tokenHash;
            if (!position) {
                std::vector<std::int64_t> ids;
                for (std::int64_t t = 0; t < options.prompt; ++t) ids.push_back(tokenAt(t));
                auto r =
                    hash ? B::prefillTokenHashPaged(x, ids, V, layer.unit, layer.experts, g, experts, limit, {}, check,
                                                    compute)
                         : B::prefillLearnedPaged(x, layer.unit, layer.experts, g, experts, limit, {}, check, compute);
                layer.state = std::move(*r.state);
                return r.residual;
            }
            const B::State& s = std::get<B::State>(layer.state);
            auto r = hash ? B::decodeTokenHashPaged(x, tokenAt(*position), V, layer.unit, layer.experts, g, experts,
                                                    *position, s, {}, check, compute)
                          : B::decodeLearnedPaged(x, layer.unit, layer.experts, g, experts, *position, s, {}, check,
                                                  compute);
            layer.state = std::move(r.state);
            return r.residual;
        };

        // A layer step as the session runs it: its dense reads submitted while the layer before it
        // ran (the first layer's at the pass's start), the next layer's submitted ahead now.
        const auto passStep = [&](std::size_t i, const tensor::array& x, std::optional<std::int64_t> position) {
            if (i == 0) {
                reads->beginPass();
                layers[0].unit->attachPassReads(layers[0].unit->submitPassReads(
                    reads->layerPriority(0, DeepSeekV4WeightReads::Stage::dense), false));
            }
            if (i + 1 < layers.size()) {
                const auto next = static_cast<std::int64_t>(i + 1);
                layers[i + 1].unit->attachPassReads(layers[i + 1].unit->submitPassReads(
                    reads->layerPriority(next, DeepSeekV4WeightReads::Stage::dense), true));
            }
            tensor::array out = step(layers[i], x, position);
            out.eval();
            layers[i].unit->attachPassReads(nullptr);
            return out;
        };

        // The prompt through every layer, untimed.
        tensor::array x = seededRows(1, static_cast<int>(options.prompt), M, H);
        for (std::size_t i = 0; i < layers.size(); ++i) {
            x = passStep(i, x, std::nullopt);
            if (reclaim.shouldReclaim()) reclaimAtBoundary(phases.get());
        }

        std::uint64_t reclaimNanoseconds = 0, layerNanoseconds = 0;
        std::int64_t position = options.prompt;
        // One untimed decode first: the first step of each layer binds its token table and warms
        // the readers' threads.
        for (std::int64_t run = -1; run < options.runs; ++run) {
            const bool timed = run >= 0;
            for (BenchLayer& layer : layers) {
                if (!timed) continue;
                layer.wall.push_back(0);
                layer.denseRead.push_back(0);
                layer.ioWait.push_back(0);
                layer.readBusy.push_back(0);
                layer.denseBytes.push_back(0);
                layer.bytesOfExperts.push_back(0);
            }
            for (std::int64_t token = 0; token < (timed ? options.tokens : 1); ++token, ++position) {
                tensor::array row = seededRows(static_cast<std::uint64_t>(100 + position), 1, M, H);
                if (residency) residency->scheduleAhead(tokenAt(position), hashRouted);
                for (std::size_t i = 0; i < layers.size(); ++i) {
                    BenchLayer& layer = layers[i];
                    const std::uint64_t dense = phases->bracket(Phase::deterministicRead).nanoseconds.value;
                    const std::uint64_t wait = phases->bracket(Phase::expertIOWait).nanoseconds.value;
                    const ReadPipelineCounters before = pipeline->counters();
                    const std::int64_t computedBefore = layer.backend->counts().tilesComputed;
                    const std::uint64_t start = MonotonicClock::nowNanoseconds();
                    row = passStep(i, row, position);
                    const std::uint64_t end = MonotonicClock::nowNanoseconds();
                    if (reclaim.shouldReclaim()) reclaimAtBoundary(phases.get());
                    const std::uint64_t reclaimed = MonotonicClock::nowNanoseconds();
                    if (!timed) continue;
                    layerNanoseconds += end - start;
                    reclaimNanoseconds += reclaimed - end;
                    layer.wall.back() += static_cast<double>(end - start) / 1e6;
                    layer.denseRead.back() +=
                        static_cast<double>(phases->bracket(Phase::deterministicRead).nanoseconds.value - dense) / 1e6;
                    layer.ioWait.back() +=
                        static_cast<double>(phases->bracket(Phase::expertIOWait).nanoseconds.value - wait) / 1e6;
                    const ReadPipelineCounters stepReads = pipeline->counters().since(before);
                    layer.readBusy.back() += stepReads.busySeconds * 1e3;
                    layer.denseBytes.back() += stepReads.kind(ReadKind::dense).bytesLanded;
                    // The tiles the layer's gathers used, read during the step or ahead of it.
                    layer.bytesOfExperts.back() +=
                        static_cast<std::uint64_t>(layer.backend->counts().tilesComputed - computedBefore) *
                        static_cast<std::uint64_t>(layer.experts->containers()
                                                       ->container(layer.plan.layer(), ExpertProjection::w1)
                                                       .layout()
                                                       .tileStride);
                }
            }
        }

        // The anchor at the tile size and the pipeline's queue depth, once nothing else runs: the
        // mean of two measurements.
        const ReadPipelineCounters totals = pipeline->counters();
        const RoutedExpertContainers::Entry& entry =
            layers.front().experts->containers()->container(layers.front().plan.layer(), ExpertProjection::w1);
        const std::int64_t tileBytes = entry.layout().tileStride;
        const nlohmann::json anchorFirst = anchor(entry.path(), tileBytes, options.queueDepth);
        const nlohmann::json anchorSecond = anchor(entry.path(), tileBytes, options.queueDepth);
        const double anchorRate = (anchorFirst["mb_per_s"].get<double>() + anchorSecond["mb_per_s"].get<double>()) / 2;

        nlohmann::json perLayer = nlohmann::json::array();
        double wallSum = 0, readSum = 0, computeSum = 0;
        bool met = true;
        for (BenchLayer& layer : layers) {
            std::vector<double> readTimes, computes;
            for (std::size_t r = 0; r < layer.wall.size(); ++r) {
                // The layer's bytes at the anchor's rate: what reading them takes at the device's pace.
                const double bytes = static_cast<double>(layer.bytesOfExperts[r] + layer.denseBytes[r]);
                readTimes.push_back(bytes / 1e6 / anchorRate * 1e3);
                computes.push_back(std::max(0.0, layer.wall[r] - layer.denseRead[r] - layer.ioWait[r]));
            }
            const double tokens = static_cast<double>(options.tokens);
            const double wall = tools::median(layer.wall) / tokens;
            const double read = tools::median(readTimes) / tokens;
            const double compute = tools::median(computes) / tokens;
            const double ratio = wall / std::max(read, compute);
            met = met && ratio <= 1.15;
            wallSum += wall;
            readSum += read;
            computeSum += compute;
            std::vector<double> denseBytes(layer.denseBytes.begin(), layer.denseBytes.end());
            std::vector<double> expertBytes(layer.bytesOfExperts.begin(), layer.bytesOfExperts.end());
            perLayer.push_back({{"layer", layer.plan.layer()},
                                {"kind", kindName(layer.plan)},
                                {"wall_ms", wall},
                                {"dense_read_wait_ms", tools::median(layer.denseRead) / tokens},
                                {"expert_read_wait_ms", tools::median(layer.ioWait) / tokens},
                                {"device_busy_ms", tools::median(layer.readBusy) / tokens},
                                {"read_ms", read},
                                {"compute_ms", compute},
                                {"ratio", ratio},
                                {"meets_1_15", ratio <= 1.15},
                                {"dense_bytes_per_token", tools::median(denseBytes) / tokens},
                                {"expert_bytes_per_token", tools::median(expertBytes) / tokens}});
        }
        const double totalTime = static_cast<double>(layerNanoseconds + reclaimNanoseconds);
        nlohmann::json report{
            {"cpu", tools::cpuName()},
            {"artifact", options.reuse ? "reused " + folder.string() : std::string("generated bench preset")},
            {"configuration",
             {{"layers", layers.size()},
              {"prompt_tokens", options.prompt},
              {"runs", options.runs},
              {"tokens_per_run", options.tokens},
              {"read_pipeline",
               {{"no_cache", true},
                {"engine", totals.engine},
                {"queue_depth", totals.queueDepth},
                {"arena_bytes", totals.arenaBytes},
                {"read_ahead_bytes", totals.readAheadBytes},
                {"peak_held_bytes", totals.peakHeldBytes},
                {"arena_pages", pipeline->arenaPages()},
                {"tiles_per_dispatch", tilesPerDispatch},
                {"direct_bytes", totals.directBytes},
                {"cache_dropped_bytes", totals.cacheDroppedBytes}}},
              {"layer_units",
               {{"tile_digests", "skipped (trusted open)"},
                {"dense_reads", "each layer's submitted while the layer before it runs"}}},
              {"expert_residency", options.crossLayerTiles > 0
                                       ? nlohmann::json{{"run_scoped", true},
                                                        {"cross_layer_prefetch_tiles", options.crossLayerTiles},
                                                        {"schedule_ahead", "before every decode token, as the session"}}
                                       : nlohmann::json{{"run_scoped", false}, {"cross_layer_prefetch_tiles", 0}}},
              {"reclaim", "every layer boundary"}}},
            {"anchor",
             {{"what",
               "storage-benchmark uncached random reads over the layer's expert container, at the tile size "
               "and the pipeline's queue depth, same run"},
              {"first", anchorFirst},
              {"second", anchorSecond},
              {"mb_per_s", anchorRate}}},
            {"target", "wall <= 1.15 x max(read, compute) per layer"},
            {"layers", perLayer},
            {"per_token",
             {{"wall_ms", wallSum},
              {"read_ms", readSum},
              {"compute_ms", computeSum},
              {"ratio", wallSum / std::max(readSum, computeSum)}}},
            {"reclaim_share", totalTime > 0 ? static_cast<double>(reclaimNanoseconds) / totalTime : 0.0},
            {"reclaim_ms_per_token",
             static_cast<double>(reclaimNanoseconds) / 1e6 / static_cast<double>(options.runs * options.tokens)},
            {"all_layers_meet_1_15", met}};
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "v4-layer-bench: " << error.what() << "\n";
        removeGenerated();
        return 1;
    }
    removeGenerated();
    return 0;
}
