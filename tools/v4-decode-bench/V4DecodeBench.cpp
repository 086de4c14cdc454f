// v4-decode-bench: how close the V4 runner's decode gets to the disk. It reads a published V4
// artifact of the bench preset (generated under the work folder after a free-space check, or an
// earlier `v4-tiny-generate --artifact --out DIR` folder given with --reuse, kept read-only), checks
// the preset's shape (at least 4 GiB, all four layer kinds, routed-expert bytes per token at least
// ten times the dense bytes with the output head, expert tiles of at least 256 KiB, at least twice
// as many experts per token as the queue depth), and binds a copy of it under the work folder to a
// runtime authority (the configuration, tokenizer and a license added to the copy, every file
// hashed as it stands: a local verification, not one against the hub). The copy is kept and reused.
//
// Then it runs the V4 runner, reading through its read pipeline around the page cache
// (uncachedReads), over the generator's probe prompt and 32 or more decode tokens, several times.
// Measuring streaming (the default, or --measure-streaming beside --budget), it runs at a stated
// scale with nothing pinned, with the run-scoped expert residency and cross-layer read-ahead, under
// a budget of at most a quarter of the artifact. Given --budget alone, it runs the budget as every
// entry point does, with the chat's knobs (so that it holds and prices what the chat's turn holds):
// at the dial scale above 2,000,000,000 bytes (else the stated scale), with the memory dial's
// pinned tier; the report carries the dial's lines (the plan, and what the run held against it).
// The queue depth is the one where the storage benchmark's rate over every expert container stops
// rising at the tile size (measured once, shared with the runner), unless --queue-depth states one.
// The figure is (dense + expert bytes read per decode token) over the decode seconds per token,
// beside the model-span anchor: the storage benchmark's uncached random-read rate over every expert
// container at the tile size and the device's best depth (the rate at the run's depth and the older
// one-file anchor beside it), measured before and after the runs (the faster counts); target at
// least 0.8 of it. Beside the pipeline's mean reads at the device and rate while busy, the kernel's
// own counters of the device (/proc/diskstats) per run. Beside it, the decode's read and compute
// shares from the read pipeline's counters (device busy, overlap; expert and dense read waits,
// expert and dense compute, overhead) and the rate while reading over the anchor. Memory is
// checked, not assumed: "5" is written to /proc/self/clear_refs at each run's start, and the
// kernel's high-water mark (VmHWM) and the run's sampled peak must stay within the budget, else the
// exit status is 1.
//
//   v4-decode-bench [--reuse DIR | --work-dir DIR] [--runs N] [--decode-tokens N] [--budget SIZE]
//                   [--measure-streaming] [--queue-depth N] [--cross-layer-tiles N] [--expert-read-ahead N]
//                   [--copy-tiles] [--anchor-seconds S] [--prefill-ids N] [--prefill-budget SIZE]
//
// One more run prefills a prompt of --prefill-ids ids (1,024 by default, 0 skips it) under its
// own budget (4 GiB by default: a long prompt's pass needs more than a decode step), beside its
// bound (tools/support/PrefillBound.hpp): the prompt's weight multiply-adds from the checkpoint's
// tensor plan (every matrix once a position, the routed experts' k of E, the output head once)
// over OpenBLAS sgemm at a routed expert's shape, and its bytes read over the storage rate.
//
// Prints one JSON document: the ratio, medians over the runs (bytes per token, tok/s, the read and
// compute shares, the decode time shares of every phase term and the per-pass record), every run,
// the anchor, the read pipeline, the preset's checks, the memory figures and the CPU.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/V4TensorPlan.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"
#include "runs/contract/RunPhaseSummary.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/hashing/SHA256.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"
#include "tools/support/BenchHoldings.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/DecodeBench.hpp"
#include "tools/support/DeviceCrossCheck.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/ModelSpanAnchorReport.hpp"
#include "tools/support/PositiveInteger.hpp"
#include "tools/support/PrefillBound.hpp"
#include "tools/support/PrefillRun.hpp"
#include "tools/support/SgemmAnchor.hpp"
#include "tools/support/StepLineFigures.hpp"
#include "tools/support/StreamingBudget.hpp"
#include "tools/support/WorkInChild.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr double ratioTarget = 0.8;
// The bench preset's checkpoint and artifact together take about 9.7 GB; a little room on top.
constexpr std::uint64_t generatedBytesNeeded = 11ull << 30;
constexpr std::uint64_t presetMinimumBytes = 4ull << 30;
constexpr std::uint64_t minimumTileBytes = 256ull << 10;
// Any small document the bench reads.

struct Options : tools::DecodeBenchOptions {
    Options() : DecodeBenchOptions("/var/tmp/corvane-v4-decode-bench") {}
    std::int64_t crossLayerTiles = 64;
    std::optional<std::int64_t> expertReadAhead;
    // Tiles handed to the array library by adopting the slot memory (else copied out of it).
    bool adoptTiles = true;
    std::int64_t prefillIds = 1024;
    std::uint64_t prefillBudgetBytes = 4ull << 30;
    // Stated scale, nothing pinned, a budget of at most a quarter of the artifact.
    bool measureStreaming = false;
    bool streams() const { return measureStreaming || !budgetBytes; }
};

void printUsage(std::ostream& out) {
    out << "usage: v4-decode-bench [--reuse DIR | --work-dir DIR] [--runs N] [--decode-tokens N]\n"
        << "       [--budget SIZE] [--measure-streaming] [--queue-depth N] [--cross-layer-tiles N] "
           "[--expert-read-ahead N]\n"
        << "       [--copy-tiles] [--anchor-seconds S] [--prefill-ids N] [--prefill-budget SIZE]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "v4-decode-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    // The program's own options.
    const auto own = [&](const std::string& option, const std::function<std::string()>& value) {
        if (option == "--cross-layer-tiles") {
            options.crossLayerTiles = tools::parsePositive(value(), "--cross-layer-tiles", usage);
        } else if (option == "--expert-read-ahead") {
            options.expertReadAhead = tools::parsePositive(value(), "--expert-read-ahead", usage);
        } else if (option == "--measure-streaming") {
            options.measureStreaming = true;
        } else if (option == "--copy-tiles") {
            options.adoptTiles = false;
        } else if (option == "--prefill-ids") {
            options.prefillIds = tools::parsePrefillIds(value(), usage);
        } else if (option == "--prefill-budget") {
            options.prefillBudgetBytes = tools::parsePrefillBudget(value(), usage);
        } else {
            return false;
        }
        return true;
    };
    tools::readDecodeBenchArguments(argc, argv, options, usage, own);
    return options;
}

std::string fileText(const fs::path& path) { return tools::benchFileText(path); }
using tools::folderBytes;
using tools::freeBytes;
using tools::sha256Hex;

// ---- the preset's shape -----------------------------------------------------------------------

struct PresetShape {
    std::uint64_t artifactBytes = 0;
    std::uint64_t densePerTokenBytes = 0;   // every layer's dense reads of a pass and the output head
    std::uint64_t expertPerTokenBytes = 0;  // experts per token of each layer's expert containers
    std::uint64_t widestTileBytes = 0;
    fs::path widestContainer;
    std::vector<std::string> expertContainers;  // every layer's: the span the decode reads
    std::set<std::string> layerKinds;
    std::int64_t expertsPerToken = 0;
};

PresetShape measurePreset(const fs::path& checkpoint, const DeepSeekV4Config& config) {
    PresetShape shape;
    const fs::path artifact = checkpoint / "artifact";
    shape.artifactBytes = folderBytes(artifact);
    shape.expertsPerToken = config.expertsPerToken;
    std::uint64_t widestContainerBytes = 0;
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        const std::string unit = DeepSeekV4ArtifactIndex::mainLayerUnitID(layer);
        const auto census = DeepSeekV4LayerArtifact::manifestCensus(fileText(artifact / unit / "manifest.json"), unit);
        shape.densePerTokenBytes += census.deterministicReadBytesPerPass;
        shape.widestTileBytes = std::max(shape.widestTileBytes, census.widestExpertTileStrideBytes);
        std::uint64_t containers = 0;
        for (const auto& entry : fs::directory_iterator(artifact / unit)) {
            if (entry.path().extension() != ".mxfp4tile") continue;
            containers += entry.file_size();
            shape.expertContainers.push_back(entry.path().string());
            if (entry.file_size() > widestContainerBytes) {
                widestContainerBytes = entry.file_size();
                shape.widestContainer = entry.path();
            }
        }
        if (config.routedExpertCount > 0) {
            shape.expertPerTokenBytes += containers / static_cast<std::uint64_t>(config.routedExpertCount) *
                                         static_cast<std::uint64_t>(config.expertsPerToken);
        }
        const std::int64_t ratio = config.compressionRatio(layer);
        // A layer's kind: its routing (by token hash or learned) and its attention's compression.
        shape.layerKinds.insert(std::string(config.isHashLayer(layer) ? "token-hash " : "learned ") +
                                (ratio == 0 ? "window" : "ratio-" + std::to_string(ratio)));
    }
    const auto global =
        DeepSeekV4GlobalArtifact::manifestCensus(fileText(artifact / "global00" / "manifest.json"), "global00");
    shape.densePerTokenBytes += global.headTableBytes;
    return shape;
}

// ---- the bound copy ---------------------------------------------------------------------------

nlohmann::ordered_json identityEntry(const fs::path& file, const std::string& name, const std::string& repository,
                                     const std::string& revision) {
    return {{"file", name},
            {"bytes", fs::file_size(file)},
            {"sha256", sha256Hex(fileText(file))},
            {"source_repo", repository},
            {"source_revision", revision}};
}

// A copy of `<checkpoint>/artifact` at `<location>/v4` whose "index.json" binds the checkpoint's
// configuration and tokenizer and a license (with a 40-digit revision that the unit manifests then
// carry too). Kept while "bound.json" names the same source index; else made again.
fs::path bindCopy(const fs::path& checkpoint, const fs::path& location, std::uint64_t artifactBytes) {
    const fs::path folder = location / "v4";
    const std::string sourceIndex = fileText(checkpoint / "artifact" / "index.json");
    const std::string marker = sha256Hex(sourceIndex);
    if (fs::exists(location / "bound.json")) {
        const auto bound = parseBoundedJSON<nlohmann::json>(fileText(location / "bound.json"));
        if (bound.value("sourceIndexSHA256", "") == marker) return folder;
    }
    fs::remove_all(location);
    fs::create_directories(location);
    if (freeBytes(location) < artifactBytes + (1ull << 30)) {
        throw std::runtime_error(location.string() + " has " + formatByteCount(freeBytes(location)) +
                                 " free; the bound copy needs " + formatByteCount(artifactBytes));
    }
    std::cerr << "v4-decode-bench: copying the artifact (" << formatByteCount(artifactBytes) << ") to "
              << folder.string() << "\n";
    fs::copy(checkpoint / "artifact", folder, fs::copy_options::recursive);

    auto index = parseBoundedJSON<nlohmann::ordered_json>(sourceIndex);
    const std::string repository = index.at("source_repo").get<std::string>();
    std::string revision = index.at("source_revision").get<std::string>();
    revision = sha256Hex(revision).substr(0, 40);
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_directory()) continue;
        const fs::path manifestPath = entry.path() / "manifest.json";
        auto manifest = parseBoundedJSON<nlohmann::ordered_json>(fileText(manifestPath));
        manifest["source_revision"] = revision;
        writeFileAtomically(manifestPath.string(),
                            manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    writeFileAtomically((folder / "config.json").string(), fileText(checkpoint / "config.json"));
    writeFileAtomically((folder / "tokenizer.json").string(), fileText(checkpoint / "tokenizer.json"));
    writeFileAtomically((folder / "LICENSE").string(), "The seeded V4 bench model's license.\n");
    index["source_revision"] = revision;
    index["configuration"] = identityEntry(folder / "config.json", "config.json", repository, revision);
    index["tokenizer"] = identityEntry(folder / "tokenizer.json", "tokenizer.json", repository, revision);
    index["tokenizer"]["license"] = "LICENSE";
    writeFileAtomically((folder / "index.json").string(),
                        index.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    writeFileAtomically(
        (location / "bound.json").string(),
        nlohmann::json{{"sourceIndexSHA256", marker}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return folder;
}

// The authority over the bound copy, every file hashed as it stands.
std::shared_ptr<const ArtifactRuntimeAuthority> authorityOver(const fs::path& location) {
    const fs::path folder = location / "v4";
    ArtifactVerificationEvidence evidence =
        testing_support::verifiedEvidenceOf(folder.string(), ModelID::deepseekV4Flash);
    evidence.index = ArtifactIndexIdentity::parse(fileText(folder / "index.json"));
    const auto& repository = evidence.index.repositories.at(0);
    evidence.repository = {repository.repoID, repository.revision.value_or("")};
    const testing_support::FixedVolumeProbes probes;
    return ArtifactRuntimeAuthority::make(ArtifactVerificationRoot::open({"v4"}, location.string()),
                                          std::move(evidence), probes);
}

// ---- one run --------------------------------------------------------------------------------

using tools::highWaterMarkBytes;
using tools::resetHighWaterMark;

struct RunFigures {
    std::vector<std::int64_t> ids;
    std::string logitsSHA256;
    std::string readPath;
    std::string readPipeline;                      // the run's "read pipeline: ..." line
    nlohmann::json pipelineCounters;               // its "read pipeline counters: " over the run
    std::optional<BlockDeviceCounters> kernelRun;  // the kernel's counters of the device over the run
    std::optional<tools::StepFigures> step;        // the run's one-token step per decode token
    std::vector<RunPhaseSummary> summaries;
    std::optional<ReadComputeShares> shares;  // over the decode passes
    std::int64_t decodeTokens = 0;
    double decodeSeconds = 0;  // from the prefill token's telemetry to the last token's
    double decodePassSeconds = 0;
    std::uint64_t denseBytes = 0;
    std::uint64_t expertBytes = 0;
    std::map<std::string, double> termSeconds;  // decode passes only
    std::uint64_t highWaterMark = 0;
    std::uint64_t sampledPeak = 0;
    bool highWaterMarkReset = false;
    std::vector<std::string> dialLines;  // the memory dial's plan and what the run held

    double bytesPerSecond() const {
        return decodeSeconds > 0 ? static_cast<double>(denseBytes + expertBytes) / decodeSeconds : 0;
    }
    double share(const std::string& term) const {
        const auto found = termSeconds.find(term);
        return found == termSeconds.end() || decodeSeconds <= 0 ? 0 : found->second / decodeSeconds;
    }
    // The engine's per-pass bookkeeping between passes: decode time outside the passes.
    double recordShare() const {
        return decodeSeconds > 0 ? std::max(0.0, decodeSeconds - decodePassSeconds) / decodeSeconds : 0;
    }
};

RunFigures runOnce(DeepSeekV4DecodeRunner& runner, const RunRequest& request) {
    RunFigures figures;
    figures.highWaterMarkReset = resetHighWaterMark();
    tools::DeviceCountersWindow device(request.artifact.root.string());
    device.begin();
    RunSession session = runner.start(request);
    std::optional<RunTelemetry> prefillTelemetry;
    std::optional<RunTelemetry> lastTelemetry;
    bool afterToken = false;
    bool afterPrefill = false;
    while (auto event = session.events.next()) {
        if (const auto* token = event->as<RunEvent::Token>()) {
            afterToken = true;
            afterPrefill = token->token.isPrefillToken;
            if (!token->token.isPrefillToken) {
                ++figures.decodeTokens;
                figures.decodePassSeconds += token->token.secondsSincePreviousToken;
            }
        } else if (const auto* telemetry = event->as<RunEvent::Telemetry>()) {
            figures.sampledPeak = std::max(figures.sampledPeak, telemetry->telemetry.peakFootprintBytes);
            if (afterToken) {
                (afterPrefill ? prefillTelemetry : lastTelemetry) = telemetry->telemetry;
                afterToken = false;
            }
        } else if (const auto* pass = event->as<RunEvent::PhaseSummary>()) {
            if (pass->summary.passKind != RunPassKind::decode) continue;
            for (const RunPhaseTerm& term : pass->summary.terms) figures.termSeconds[term.name] += term.seconds;
            figures.summaries.push_back(pass->summary);
        } else if (const auto* log = event->as<RunEvent::Log>()) {
            if (log->line.rfind("read path: ", 0) == 0) figures.readPath = log->line.substr(11);
            if (log->line.rfind("read pipeline: ", 0) == 0) figures.readPipeline = log->line.substr(15);
            if (log->line.rfind("read pipeline counters: ", 0) == 0) {
                figures.pipelineCounters = parseBoundedJSON<nlohmann::json>(log->line.substr(24));
            }
            if (log->line.rfind("V4 memory dial", 0) == 0) figures.dialLines.push_back(log->line);
            if (auto step = tools::stepFiguresOfLine(log->line)) figures.step = std::move(step);
        } else if (const auto* finished = event->as<RunEvent::Finished>()) {
            figures.ids = finished->summary.tokenIDs;
            if (finished->summary.logitsDigest) figures.logitsSHA256 = finished->summary.logitsDigest->hex;
            figures.sampledPeak = std::max(figures.sampledPeak, finished->summary.peakFootprintBytes);
        }
    }
    while (session.payloadFlow && session.payloadFlow->next()) {}
    device.end();
    figures.kernelRun = device.stretch();
    figures.highWaterMark = highWaterMarkBytes();
    figures.shares = readComputeShares(figures.summaries);
    if (prefillTelemetry && lastTelemetry) {
        const tools::DecodeStretch stretch = tools::decodeStretch(*prefillTelemetry, *lastTelemetry);
        figures.decodeSeconds = stretch.seconds;
        figures.denseBytes = stretch.denseBytes;
        figures.expertBytes = stretch.expertBytes;
    }
    return figures;
}

double medianOver(const std::vector<RunFigures>& runs, const std::function<double(const RunFigures&)>& figure) {
    return tools::medianOver<RunFigures>(runs, figure);
}

// Multiply-adds of the weight products of a prefill of `positions` ids, from the bench preset's
// tensor plan (attention scores and the other per-position arithmetic aside), and a routed
// expert matrix's shape (rows, inputs) for the sgemm anchor.
struct PrefillWork {
    double multiplyAdds = 0;
    std::int64_t expertRows = 0;
    std::int64_t expertInputs = 0;
};

PrefillWork prefillWork(const DeepSeekV4Config& config, std::int64_t positions) {
    const auto preset = v4generator::V4TinyPreset::bench;
    const auto options = v4generator::v4TinyPresetOptions(preset, v4generator::v4TinyPresetSeed(preset));
    PrefillWork work;
    double perPosition = 0;
    double head = 0;
    double experts = 0;
    for (const v4generator::PlannedV4Tensor& tensor : v4generator::plannedV4Tensors(options)) {
        const bool codes = tensor.encoding == v4generator::V4Encoding::fp8Codes ||
                           tensor.encoding == v4generator::V4Encoding::fp4Codes;
        const bool matrix = codes || (tensor.encoding == v4generator::V4Encoding::bf16 && tensor.shape.size() == 2 &&
                                      tensor.fill == v4generator::V4ValueFill::matrix);
        if (!matrix || tensor.source.find("embed") != std::string::npos) continue;
        const double elements = static_cast<double>(tensor.rows) * static_cast<double>(tensor.cols);
        if (tensor.source.find(".ffn.experts.") != std::string::npos) {
            experts += elements;
            work.expertRows = tensor.rows;
            work.expertInputs = tensor.cols;
        } else if (tensor.source == "head.weight") {
            head += elements;
        } else {
            perPosition += elements;
        }
    }
    // Each position uses k of a layer's E routed experts.
    const double routedShare = config.routedExpertCount > 0 ? static_cast<double>(config.expertsPerToken) /
                                                                  static_cast<double>(config.routedExpertCount)
                                                            : 0.0;
    work.multiplyAdds = static_cast<double>(positions) * (perPosition + experts * routedShare) + head;
    return work;
}

std::vector<std::int64_t> probePrompt(const fs::path& checkpoint) {
    const auto record = parseBoundedJSON<nlohmann::json>(fileText(checkpoint / "generator.json"));
    return record.at("probe").at("prompt_ids").get<std::vector<std::int64_t>>();
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    const Options options = parse(argc, argv);
    try {
        fs::create_directories(options.workDirectory);
        const fs::path checkpoint = options.reuse ? *options.reuse : options.workDirectory / "checkpoint";
        if (!options.reuse && !fs::exists(checkpoint / "artifact" / "index.json")) {
            const std::uint64_t available = freeBytes(options.workDirectory);
            if (available < generatedBytesNeeded) {
                std::cerr << "v4-decode-bench: " << options.workDirectory << " has " << formatByteCount(available)
                          << " free; the bench artifact needs " << formatByteCount(generatedBytesNeeded) << "\n";
                return 1;
            }
            fs::remove_all(checkpoint);
            // Written in a child process, so that the measured runs start from a clean process: the
            // generator's arrays never count in what they are admitted against or in their peak.
            const bool written = tools::workInChild("v4-decode-bench", [&checkpoint] {
                const auto preset = v4generator::V4TinyPreset::bench;
                v4generator::generateV4TinyCheckpoint(
                    checkpoint.string(),
                    v4generator::v4TinyPresetOptions(preset, v4generator::v4TinyPresetSeed(preset)));
                (void)v4generator::writeV4Artifact(checkpoint.string(), (checkpoint / "artifact").string(), 1);
            });
            if (!written) {
                std::cerr << "v4-decode-bench: the bench artifact could not be written to " << checkpoint << "\n";
                return 1;
            }
        }
        const DeepSeekV4Config config = DeepSeekV4Config::fromFile((checkpoint / "config.json").string());
        const PresetShape shape = measurePreset(checkpoint, config);
        // The queue depth of the runs: stated, or the best depth of the model-span anchor measured
        // here over every expert container at the tile size, which the runner's calibration is
        // handed (same volume, size, engine), so that the runs read at the depth the anchor reports.
        const auto calibration = std::make_shared<QueueDepthCalibration>();
        const auto tileBytes = static_cast<std::int64_t>(shape.widestTileBytes);
        const auto anchorAt = [&](std::optional<std::int64_t> depth, const ModelSpanAnchor* earlier = nullptr) {
            return tools::measureBenchAnchor(shape.expertContainers, tileBytes, depth, options.anchorSeconds, earlier);
        };
        std::vector<ModelSpanAnchor> anchors{anchorAt(options.queueDepth)};
        std::optional<QueueDepthMeasurement> measuredDepth;
        if (!options.queueDepth) {
            measuredDepth = anchors.front().climb();
            calibration->remember(shape.expertContainers, tileBytes, ReadEngine::ring, *measuredDepth);
        }
        const std::int64_t queueDepth = options.queueDepth.value_or(anchors.front().calibratedQueueDepth);
        const nlohmann::ordered_json presetChecks = {
            {"atLeast4GiB", shape.artifactBytes >= presetMinimumBytes},
            {"allFourLayerKinds", shape.layerKinds.size() >= 4},
            {"expertBytesAtLeast10xDense", shape.expertPerTokenBytes >= 10 * shape.densePerTokenBytes},
            {"tilesAtLeast256KiB", shape.widestTileBytes >= minimumTileBytes},
            {"expertsPerTokenAtLeast2xQueueDepth", shape.expertsPerToken >= 2 * queueDepth}};
        bool presetHolds = true;
        for (const auto& [name, holds] : presetChecks.items()) presetHolds = presetHolds && holds.get<bool>();
        // The shape is what a measurement of streaming needs; a budget run as the chat runs it
        // (--budget alone) runs over any artifact the chat runs, and says whether the shape holds.
        const bool shapeRequired = options.streams();

        const std::uint64_t budget = options.budgetBytes.value_or(shape.artifactBytes / 4);
        if (const auto refusal =
                tools::streamingBudgetRefusal(budget, options.streams(), {shape.artifactBytes, 4, "artifact"})) {
            std::cerr << "v4-decode-bench: " << *refusal << "\n";
            return 1;
        }

        const fs::path location = options.workDirectory / "bound";
        (void)bindCopy(checkpoint, location, shape.artifactBytes);
        std::cerr << "v4-decode-bench: hashing the bound copy for its local verification\n";
        RunRequest request;
        request.model = ModelID::deepseekV4Flash;
        request.artifact.root = location / "v4";
        request.artifact.runtimeAuthority = authorityOver(location);
        request.prompt = Prompt::tokenIDs(probePrompt(checkpoint));
        request.memoryBudgetBytes = budget;
        request.maximumNewTokens = options.decodeTokens + 1;
        if (options.queueDepth) request.knobs.queueDepth = *options.queueDepth;
        // The run-scoped residency's read-ahead and a pool that holds one layer's routed reads of a
        // token beside the token-hash tiles read ahead, never below what the knob check needs for
        // this artifact's experts per token.
        // Measuring streaming, that is; a budget run as the chat runs it takes the chat's knobs (the
        // queue depth alone), so that it holds and prices what the chat's turn holds.
        if (options.streams()) {
            const RunKnobs readAheadKnobs = DeepSeekV4EffectiveKnobs::runScopedReadAhead(
                config.expertsPerToken, options.crossLayerTiles, options.expertReadAhead);
            request.knobs.expertRunScopedBackends = readAheadKnobs.expertRunScopedBackends;
            request.knobs.expertCrossLayerPrefetch = readAheadKnobs.expertCrossLayerPrefetch;
            request.knobs.expertReadAhead = readAheadKnobs.expertReadAhead;
            request.knobs.expertPoolSlots = readAheadKnobs.expertPoolSlots;
            request.knobs.expertTileAdoption = options.adoptTiles;
        }

        DeepSeekV4DecodeRunnerOptions runnerOptions;
        runnerOptions.uncachedReads = true;
        runnerOptions.queueDepths = calibration;
        runnerOptions.engineSettings.logitsDump = nullptr;
        runnerOptions.engineSettings.holdings = tools::benchHoldings();
        const DeepSeekV4RunnerScale stated = DeepSeekV4RunnerScale::stated(0, options.decodeTokens + 1);
        runnerOptions.engineSettings.plansPinnedTier = !options.streams();
        const DeepSeekV4RunnerScale scale =
            options.streams() ? stated : DeepSeekV4RunnerScale::forBudget(budget, stated);
        const bool dialScale = std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scale.value);
        const DeepSeekV4EffectiveKnobs effective = DeepSeekV4EffectiveKnobs::resolve(request.knobs, scale, budget);
        DeepSeekV4DecodeRunner runner(scale, nullptr, runnerOptions);

        std::vector<RunFigures> runs;
        bool failed = false;
        for (std::int64_t run = 0; run < options.runs; ++run) {
            try {
                runs.push_back(runOnce(runner, request));
            } catch (const std::exception& error) {
                std::cerr << "v4-decode-bench: run " << run + 1 << " failed: " << error.what() << "\n";
                failed = true;
                break;
            }
        }
        std::optional<tools::PrefillRun> prefill;
        PrefillWork work;
        tools::SgemmRate sgemmRate;
        if (options.prefillIds > 0 && !failed) {
            RunRequest prefillRequest = request;
            prefillRequest.prompt = Prompt::tokenIDs(tools::spreadPromptIds(options.prefillIds));
            prefillRequest.maximumNewTokens = 1;
            prefillRequest.memoryBudgetBytes = options.prefillBudgetBytes;
            try {
                // A dial-scale runner serves its own budget alone: the prefill's is another.
                DeepSeekV4DecodeRunner prefillRunner(
                    options.streams() ? stated : DeepSeekV4RunnerScale::forBudget(options.prefillBudgetBytes, stated),
                    nullptr, runnerOptions);
                RunSession session = prefillRunner.start(prefillRequest);
                prefill = tools::readPrefillRun(session);
                work = prefillWork(config, options.prefillIds);
                // At a routed expert's shape, over the rows a prompt sends to one expert.
                sgemmRate = tools::measureSgemmRate(
                    tools::rowsPerRoutedExpert(options.prefillIds, config.expertsPerToken, config.routedExpertCount),
                    work.expertRows, work.expertInputs, 5);
            } catch (const std::exception& error) {
                std::cerr << "v4-decode-bench: the prefill run failed: " << error.what() << "\n";
                failed = true;
            }
        }
        // At the first measurement's best depth: the bench reports the one depth its runs read at.
        anchors.push_back(anchorAt(queueDepth, &anchors.front()));
        if (runs.empty()) return 1;

        // The stricter anchor: the faster of the measurements before and after the runs.
        const ModelSpanAnchor anchor = tools::stricterAnchor(anchors);
        const double anchorRate = anchor.bytesPerSecond;
        const double rate = medianOver(runs, [](const RunFigures& r) { return r.bytesPerSecond(); });
        const double ratio = anchorRate > 0 ? rate / anchorRate : 0;
        std::uint64_t highWaterMark = 0, sampledPeak = 0;
        bool everyReset = true;
        for (const RunFigures& r : runs) {
            highWaterMark = std::max(highWaterMark, r.highWaterMark);
            sampledPeak = std::max(sampledPeak, r.sampledPeak);
            everyReset = everyReset && r.highWaterMarkReset;
        }
        // The runs' one peak: the whole process's high-water mark, never below a sampled footprint.
        const std::uint64_t peak = std::max(highWaterMark, sampledPeak);
        const bool withinBudget = peak <= budget && everyReset;

        nlohmann::ordered_json report;
        report["benchmark"] = "v4-decode-bench";
        report["cpu"] = tools::cpuName();
        report["model"] = {{"artifact", options.reuse ? "reused " + checkpoint.string() : "generated bench preset"},
                           {"artifactBytes", shape.artifactBytes},
                           {"denseBytesPerTokenFromManifests", shape.densePerTokenBytes},
                           {"expertBytesPerTokenFromManifests", shape.expertPerTokenBytes},
                           {"widestTileBytes", shape.widestTileBytes},
                           {"layerKinds", shape.layerKinds},
                           {"expertsPerToken", shape.expertsPerToken},
                           {"checks", presetChecks},
                           {"shapeRequired", shapeRequired}};
        report["knobs"] = {{"scale", options.streams() ? "stated, measuring streaming (nothing pinned)"
                                     : dialScale       ? "dial"
                                                       : "stated"},
                           {"from", options.streams() ? "the bench's run-scoped read-ahead" : "the chat's"},
                           {"uncachedReads", true},
                           {"expertRunScopedBackends", effective.expertRunScopedBackends},
                           {"expertCrossLayerPrefetch", effective.expertCrossLayerPrefetch},
                           {"queueDepth", queueDepth},
                           {"queueDepthMeasured",
                            measuredDepth ? nlohmann::ordered_json(*measuredDepth) : nlohmann::ordered_json("stated")},
                           {"expertReadAhead", effective.expertReadAhead},
                           {"expertTransferMode", effective.expertTileAdoption ? "adopt" : "copy"},
                           {"expertPoolSlots", effective.expertPoolSlots}};
        report["promptTokens"] = std::get<Prompt::TokenIDs>(request.prompt.value).ids.size();
        report["decodeTokens"] = options.decodeTokens;
        report["runs"] = options.runs;
        nlohmann::ordered_json ours = tools::decodeRateFigures(runs, rate);
        ours.update(nlohmann::ordered_json{
            {"ioWaitShare", medianOver(runs,
                                       [](const RunFigures& r) {
                                           return r.share(std::string(RunPhaseTermName::expertIOWait)) +
                                                  r.share(std::string(RunPhaseTermName::deterministicRead)) +
                                                  r.share(std::string(RunPhaseTermName::outputHeadRead));
                                       })},
            {"expertIOWaitShare",
             medianOver(runs,
                        [](const RunFigures& r) { return r.share(std::string(RunPhaseTermName::expertIOWait)); })},
            {"denseReadShare", medianOver(runs,
                                          [](const RunFigures& r) {
                                              return r.share(std::string(RunPhaseTermName::deterministicRead)) +
                                                     r.share(std::string(RunPhaseTermName::outputHeadRead));
                                          })},
            {"reclaimShare", medianOver(runs, [](const RunFigures& r) { return r.share("reclaim"); })},
            {"backendBuildShare",
             medianOver(runs, [](const RunFigures& r) { return r.share("expertBackendLifecycle"); })},
            {"recordShare", medianOver(runs, [](const RunFigures& r) { return r.recordShare(); })},
            {"readPath", runs.back().readPath},
            {"readPipeline", runs.back().readPipeline}});
        report["ours"] = ours;
        // The read and compute shares of the decode, from the read pipeline's counters and the
        // passes' phase terms (the definition every decode bench shares); medians over the runs.
        const auto shareOf = [&](const std::function<double(const ReadComputeShares&)>& field) {
            return medianOver(runs, [&](const RunFigures& r) { return r.shares ? field(*r.shares) : 0.0; });
        };
        const double deviceBusy = shareOf([](const ReadComputeShares& x) { return x.deviceBusy.value_or(0); });
        std::vector<tools::StepFigures> steps;
        for (const RunFigures& r : runs) {
            if (r.step) steps.push_back(*r.step);
        }
        if (!steps.empty()) report["stepPerToken"] = tools::stepPerTokenReport(steps);
        report["readComputeShares"] = {
            {"deviceBusy", deviceBusy},
            {"overlap", shareOf([](const ReadComputeShares& x) { return x.overlap.value_or(0); })},
            {"expertReadWait", shareOf([](const ReadComputeShares& x) { return x.expertReadWait; })},
            {"denseReadWait", shareOf([](const ReadComputeShares& x) { return x.denseReadWait; })},
            {"expertCompute", shareOf([](const ReadComputeShares& x) { return x.expertCompute; })},
            {"denseCompute", shareOf([](const ReadComputeShares& x) { return x.denseCompute; })},
            {"overhead", shareOf([](const ReadComputeShares& x) { return x.overhead; })},
            // The ratio over the share of time a read is at the device: the rate while reading
            // beside the anchor's at the same size and depth.
            {"rateWhileReadingOverAnchor", deviceBusy > 0 ? ratio / deviceBusy : 0.0},
            {"line", runs.back().shares ? readComputeSharesLine(*runs.back().shares) : std::string()}};
        report["decodeTimeShares"] = tools::medianTermShares(runs);
        report["anchor"] = tools::modelSpanAnchorReport(anchors);
        report["anchor"]["queueDepthMeasured"] =
            measuredDepth ? nlohmann::ordered_json(*measuredDepth) : nlohmann::ordered_json("stated");
        // The decode's rate over the older anchor (one file at the run's depth), a second figure only.
        report["ratioToOneFileAnchor"] = anchor.oneFileBytesPerSecond > 0 ? rate / anchor.oneFileBytesPerSecond : 0;
        // What the device did during each run: the pipeline's counters beside the kernel's.
        std::vector<nlohmann::ordered_json> deviceChecks;
        for (const RunFigures& r : runs) {
            deviceChecks.push_back(tools::deviceCrossCheck(r.pipelineCounters, r.kernelRun,
                                                           "the run (its prefill of the probe prompt included)"));
        }
        report["device"] = {{"medians", tools::deviceCrossCheckMedians(deviceChecks)},
                            {"calibratedQueueDepth", queueDepth},
                            {"perRun", deviceChecks}};
        report["ratio"] = ratio;
        report["ratioTarget"] = ratioTarget;
        report["ratioTargetMet"] = ratio >= ratioTarget;
        if (prefill) {
            report["prefill"] = tools::prefillBoundReport(options.prefillIds, prefill->seconds, prefill->bytesRead,
                                                          anchorRate, work.multiplyAdds, sgemmRate);
            report["prefill"]["budgetBytes"] = options.prefillBudgetBytes;
            tools::addPrefillOutcome(report["prefill"], *prefill);
        }
        report["memoryDial"] = runs.front().dialLines;
        report["memory"] = {{"budgetBytes", budget},
                            {"peakBytes", peak},
                            {"peakSource", "VmHWM"},
                            {"highWaterMarkResetEachRun", everyReset},
                            {"withinBudget", withinBudget}};
        nlohmann::ordered_json perRun = nlohmann::ordered_json::array();
        for (const RunFigures& r : runs) {
            perRun.push_back({{"decodeTokens", r.decodeTokens},
                              {"decodeSeconds", r.decodeSeconds},
                              {"decodeBytesPerSecond", r.bytesPerSecond()},
                              {"denseBytes", r.denseBytes},
                              {"expertBytes", r.expertBytes},
                              {"peakBytes", std::max(r.highWaterMark, r.sampledPeak)},
                              {"logitsSHA256", r.logitsSHA256},
                              {"readPath", r.readPath}});
        }
        report["perRun"] = perRun;
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!presetHolds) {
            std::cerr << "v4-decode-bench: the artifact does not have the bench preset's shape"
                      << (shapeRequired ? "\n" : " (not required for a budget run as the chat runs it)\n");
        }
        if (!withinBudget) std::cerr << "v4-decode-bench: the peak passed the budget\n";
        return failed || !withinBudget || (shapeRequired && !presetHolds) ? 1 : 0;
    } catch (const std::exception& error) {
        std::cerr << "v4-decode-bench: " << error.what() << "\n";
        return 1;
    }
}
