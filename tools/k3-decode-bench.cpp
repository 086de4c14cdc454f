// k3-decode-bench: how close K3 decoding gets to the disk. Generates (or reuses) the seeded "bench"
// checkpoint (over 4 GiB, nearly all routed experts, expert reads far above the dense bytes per
// token), then decodes a short prompt plus 32 or more tokens with the experts read uncached under a
// budget (1 GiB or a quarter of the model unless stated), several times. The figure is the bytes read per decoded token
// (dense + expert) over the decode seconds per token, beside the model-span anchor measured in the
// same run: the storage benchmark's uncached random-read rate over the model's expert containers
// at the decode's read size and the device's best depth (target: at least 0.8 of it), with the rate
// at the run's depth and the older one-file anchor beside it; the run's queue depth is where the
// storage benchmark's rate over those containers stops rising, measured when the engine is made
// unless --queue-depth states it. Beside the pipeline's mean reads at the device and rate while
// busy, the kernel's own counters of the device (/proc/diskstats) over each run. Memory is checked, not
// assumed: every run's peak, the kernel's high-water mark of resident memory over that run (VmHWM,
// reset when the run began), must stay within the budget, else the run is reported as
// budgetExceeded and the exit status is 1. A run whose working reserve would pass the budget is
// refused before any weight is read. With the runner each run's budget is planned as the window and
// the terminal chat plan it (the K3 turn price and its pin plan; the plans are in the report under
// "memory"), at any budget the planner admits (above the model too); --measure-streaming runs at the
// bench's stated scale with no plan instead, every weight read every token, to measure streaming,
// under a budget of at most half the model.
//
//   k3-decode-bench [--dir DIR] [--seed N] [--budget SIZE] [--decode-tokens N] [--runs N]
//                   [--queue-depth N] [--anchor-seconds S] [--prefill-ids N] [--expert-read-ahead N]
//                   [--experts-per-dispatch N] [--measure-streaming]
//
// The K3 decode runner reads the checkpoint's published artifact, generated beside it.
// One more run prefills a prompt of 1,024 or more ids: its expert bytes read over
// the bytes of the distinct experts it routes to (target: at most 1.2) and its read rate over the
// same storage rate (target: at least 0.8); --prefill-ids 0 skips it. Beside them, the prefill's
// bounds: the disk-bound time (bytes read over the storage rate) and the GEMM-bound time (the
// prompt's weight multiply-adds over OpenBLAS sgemm's rate at an expert's shape, measured in the
// same run), and the prefill time over the larger of the two (target: at most 1.3).
// After the runs, the token's compute beside the kernels' own rates ("tokenCompute"): the expert
// products' bytes per second of expert compute over the grouped kernel's rate at the same format
// and shapes, one token's tiles of each projection in one call as the kernel bench measures it
// (target: at least 0.7); the dense compute over the dense weights' bytes at the memory read rate
// (target: at most 2); and the compute of a token (expert + dense + overhead) over its read time
// at the model-span anchor (target: at most 0.5); beside them the pool's hand-off over the decode's
// last parallel loops (its running average, read as each run ends).
// Prints one JSON document (medians over the runs, every run, the anchor, the CPU).
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/ChatFigures.hpp"
#include "chat/StorageAnchorProbe.hpp"
#include "kimi-k3/chat/K3ChatDialogue.hpp"
#include "kimi-k3/chat/RunnerChatEngine.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"
#include "kimi-k3/runner/K3TurnPlanner.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"
#include "storage/core/ByteSize.hpp"
#include "tensor/parallel/Handoff.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/DeviceCrossCheck.hpp"
#include "tools/support/GroupedProductRate.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/MemoryReadAnchor.hpp"
#include "tools/support/ModelSpanAnchorReport.hpp"
#include "tools/support/PositiveInteger.hpp"
#include "tools/support/PrefillBound.hpp"
#include "tools/support/SgemmAnchor.hpp"
#include "tools/support/StepLineFigures.hpp"
#include "tools/support/StreamingBudget.hpp"

namespace {

using namespace corvane;

constexpr double ratioTarget = 0.8;

struct Options {
    std::string directory = "/var/tmp/corvane-k3-bench";
    std::uint64_t seed = 1;
    std::optional<std::uint64_t> budgetBytes;
    std::int64_t decodeTokens = 32;
    std::int64_t runs = 3;
    // Absent: where the storage benchmark's rate stops rising, measured by the engine.
    std::optional<std::int64_t> queueDepth;
    double anchorSeconds = 5.0;
    // The prompt of the prefill measurement, in ids.
    std::int64_t prefillIds = 1024;
    std::optional<std::int64_t> expertReadAhead;
    std::optional<std::int64_t> expertsPerDispatch;
    // Runs at the bench's stated scale with no plan, every weight read every token, to measure
    // streaming; otherwise each run's budget is planned as the window and the terminal chat plan it.
    bool measuresStreaming = false;
};

void printUsage(std::ostream& out) {
    out << "usage: k3-decode-bench [--dir DIR] [--seed N] [--budget SIZE] [--decode-tokens N] [--runs N]\n"
        << "       [--queue-depth N] [--anchor-seconds S] [--prefill-ids N] [--expert-read-ahead N]\n"
        << "       [--experts-per-dispatch N] [--measure-streaming]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "k3-decode-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(option + " needs a value");
            return argv[++i];
        };
        if (option == "--dir") {
            options.directory = value();
        } else if (option == "--seed") {
            options.seed = static_cast<std::uint64_t>(tools::parsePositive(value(), "--seed", usage));
        } else if (option == "--budget") {
            const std::string text = value();
            try {
                options.budgetBytes = ByteSize::parse(text);
            } catch (const std::exception& error) {
                usage("--budget: " + std::string(error.what()));
            }
        } else if (option == "--decode-tokens") {
            options.decodeTokens = tools::parsePositive(value(), "--decode-tokens", usage);
            if (options.decodeTokens < 32) usage("--decode-tokens must be at least 32");
        } else if (option == "--runs") {
            options.runs = tools::parsePositive(value(), "--runs", usage);
        } else if (option == "--queue-depth") {
            options.queueDepth = tools::parsePositive(value(), "--queue-depth", usage);
        } else if (option == "--measure-streaming") {
            options.measuresStreaming = true;
        } else if (option == "--expert-read-ahead") {
            options.expertReadAhead = tools::parsePositive(value(), "--expert-read-ahead", usage);
        } else if (option == "--experts-per-dispatch") {
            options.expertsPerDispatch = tools::parsePositive(value(), "--experts-per-dispatch", usage);
        } else if (option == "--prefill-ids") {
            options.prefillIds = tools::parsePrefillIds(value(), usage);
            if (options.prefillIds != 0 && options.prefillIds < 1024) usage("--prefill-ids must be 0 or at least 1024");
        } else if (option == "--anchor-seconds") {
            options.anchorSeconds = static_cast<double>(tools::parsePositive(value(), "--anchor-seconds", usage));
        } else {
            usage("unknown option '" + option + "'");
        }
    }
    return options;
}

// The bytes the preset's files take, a little over: three MXFP4 projections (codes and a scale
// byte per 32) per expert of every MoE layer, plus room for the dense weights and partial tiles.
std::uint64_t estimatedPresetBytes(const TinyK3Config& config) {
    const auto moeLayers = static_cast<std::uint64_t>(config.numHiddenLayers - config.firstKDenseReplace);
    const auto projection = static_cast<std::uint64_t>(config.routedExpertHiddenSize) *
                            static_cast<std::uint64_t>(config.moeIntermediateSize) * 17 / 32;
    const std::uint64_t experts = moeLayers * static_cast<std::uint64_t>(config.numExperts) * 3 * projection;
    return experts + experts / 20 + (256ull << 20);
}

// The bytes of the files under `folder`.
std::uint64_t folderBytes(const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// Generates the preset in a child process, so that the generator's memory never reaches this
// process's VmHWM. Returns whether it succeeded.
// The dense weights a decode token reads from memory: every layer's dense file (attention, norms,
// router, shared expert) and the global files (embedding, final norm, head) of the artifact.
std::uint64_t denseWeightBytes(const std::filesystem::path& artifact) {
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(artifact)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const bool global = entry.path().parent_path().filename() == "global";
        if (global || name.ends_with("-deterministic.bin")) bytes += entry.file_size();
    }
    return bytes;
}

// The grouped kernel at one token's routed shapes: the bench's MXFP4 tiles (one per expert and
// projection), each projection's tiles of a token in one call; the rate over a token's mix of them
// (two gate and up projections of inner x latent, one down projection of latent x inner).
struct KernelAnchor {
    double expertBytesPerSecond = 0;
    double memoryBytesPerSecond = 0;
    nlohmann::ordered_json shapes = nlohmann::ordered_json::array();
};
KernelAnchor measureKernelAnchor(const TinyK3Config& config) {
    tools::PairedAnchor memory(std::size_t{1} << 30);
    ExpertTileFormat gateUp;
    gateUp.rowsPerTile = config.moeIntermediateSize;
    gateUp.inFeatures = config.routedExpertHiddenSize;
    ExpertTileFormat down;
    down.rowsPerTile = config.routedExpertHiddenSize;
    down.inFeatures = config.moeIntermediateSize;
    const std::int64_t experts = config.numExpertsPerToken;
    const auto perCall = static_cast<std::size_t>(experts);
    KernelAnchor anchor;
    double seconds = 0;
    double bytes = 0;
    std::vector<double> memoryRates;
    for (const auto& [name, format, uses] : {std::tuple{"gate and up", gateUp, 2}, std::tuple{"down", down, 1}}) {
        const tools::GroupedProductRate rate = tools::measureGroupedProducts(experts, format, perCall, 11, memory);
        const double tileBytes = static_cast<double>(format.rowsPerTile * format.inFeatures) * 17.0 / 32.0;
        bytes += uses * tileBytes;
        seconds += uses * tileBytes / rate.bytesPerSecond;
        memoryRates.push_back(rate.memoryBytesPerSecond);
        anchor.shapes.push_back({{"projection", name},
                                 {"rows", format.rowsPerTile},
                                 {"inFeatures", format.inFeatures},
                                 {"tilesPerCall", experts},
                                 {"bytesPerSecond", rate.bytesPerSecond},
                                 {"memoryBytesPerSecond", rate.memoryBytesPerSecond}});
    }
    anchor.expertBytesPerSecond = seconds > 0 ? bytes / seconds : 0;
    anchor.memoryBytesPerSecond = tools::median(memoryRates);
    return anchor;
}

bool generateInChild(const std::string& folder, const k3generator::TinyK3GeneratorOptions& preset) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        try {
            (void)k3generator::generatePublishedTinyK3(folder, preset, k3generator::PublishedArtifactKinds::plain);
            _exit(0);
        } catch (const std::exception& error) {
            std::cerr << "k3-decode-bench: " << error.what() << "\n";
            _exit(1);
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::int64_t> benchPrompt(const std::filesystem::path& folder) {
    try {
        const nlohmann::json record = parseBoundedJSON<nlohmann::json>(
            readWholeFile((folder / "generator.json").string(), FileReadCap{"generator record", 16ull << 20}));
        auto prompt = record.at("probe_prompt").get<std::vector<std::int64_t>>();
        if (!prompt.empty()) return prompt;
    } catch (const std::exception&) {}
    return {1, 2, 3, 4, 5, 6, 7, 8};
}

// What the runner logs of its prefill pass: positions, bytes read, expert bytes read and the bytes
// of the distinct experts routed.
struct PrefillReads {
    std::uint64_t positions = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t expertBytesRead = 0;
    std::uint64_t distinctExpertBytes = 0;
    double seconds = 0;
    std::string logitsDigest;
    // The layer boundaries of the pass that gave freed memory back, of all its boundaries.
    std::int64_t boundariesTrimmed = -1;
    std::int64_t boundaries = -1;
};

// The SHA-256 of the last pass's logits, as the run's summary states it (empty without one): equal
// digests across builds show the arithmetic unchanged.
std::string logitsDigest(const std::vector<RunEvent>& events) {
    for (const RunEvent& event : events) {
        if (const auto* finished = event.as<RunEvent::Finished>()) {
            if (finished->summary.logitsDigest) return finished->summary.logitsDigest->hex;
        }
    }
    return {};
}

std::optional<PrefillReads> prefillReads(const std::vector<RunEvent>& events) {
    std::optional<PrefillReads> reads;
    double seconds = 0;
    long long trimmed = -1, boundaries = -1;
    for (const RunEvent& event : events) {
        if (const auto* log = event.as<RunEvent::Log>()) {
            PrefillReads r;
            unsigned long long positions = 0, total = 0, expert = 0, distinct = 0;
            if (std::sscanf(log->line.c_str(),
                            "prefill: %llu positions read %llu bytes (expert %llu) for %llu bytes of distinct",
                            &positions, &total, &expert, &distinct) == 4) {
                r.positions = positions;
                r.bytesRead = total;
                r.expertBytesRead = expert;
                r.distinctExpertBytes = distinct;
                reads = r;
            }
            double reclaimSeconds = 0;
            unsigned long long token = 0;
            double tokenSeconds = 0;
            (void)std::sscanf(log->line.c_str(),
                              "prefill: token %llu in %lf s (layer reclamation %lf s, %lld of %lld boundaries trimmed)",
                              &token, &tokenSeconds, &reclaimSeconds, &trimmed, &boundaries);
        } else if (const auto* token = event.as<RunEvent::Token>()) {
            if (token->token.index == 0) seconds = token->token.secondsSincePreviousToken;
        }
    }
    if (reads) {
        reads->seconds = seconds;
        reads->boundariesTrimmed = trimmed;
        reads->boundaries = boundaries;
    }
    return reads;
}

// Multiply-adds of the weight products of a prefill of `positions` ids (attention scores and
// the other per-position arithmetic aside): every position applies each dense matrix of the
// checkpoint once (MXFP4 packed bytes hold two weights) and its routed experts' three
// projections in every MoE layer; the logits are computed for the last position only.
double prefillMultiplyAdds(const std::filesystem::path& folder, const TinyK3Config& config, std::int64_t positions) {
    double densePerPosition = 0;
    double head = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".safetensors") continue;
        const SafetensorsFile file = SafetensorsFile::open(entry.path().string());
        for (const auto& [name, info] : file.tensors()) {
            if (info.shape.size() != 2 || name.find("embed_tokens") != std::string::npos) continue;
            const bool packed = name.ends_with(".weight_packed");
            if (!packed && !name.ends_with(".weight")) continue;
            const double elements =
                static_cast<double>(info.shape[0]) * static_cast<double>(info.shape[1]) * (packed ? 2.0 : 1.0);
            (name.find("lm_head") != std::string::npos ? head : densePerPosition) += elements;
        }
    }
    std::int64_t moeLayers = 0;
    for (std::int64_t layer = 0; layer < config.numHiddenLayers; ++layer)
        moeLayers += config.isDenseLayer(layer) ? 0 : 1;
    const double routedPerPosition = static_cast<double>(moeLayers) * static_cast<double>(config.numExpertsPerToken) *
                                     3.0 * static_cast<double>(config.routedExpertHiddenSize) *
                                     static_cast<double>(config.moeIntermediateSize);
    return static_cast<double>(positions) * (densePerPosition + routedPerPosition) + head;
}

// Each pass-summary term's share of the time of the passes of `kind`, and "other" for what no
// inside term names: where a decode (or the prefill) pass's time went.
std::map<std::string, double> passTermShares(const std::vector<RunEvent>& events, RunPassKind kind) {
    std::map<std::string, double> seconds;
    double passSeconds = 0;
    for (const RunEvent& event : events) {
        const auto* pass = event.as<RunEvent::PhaseSummary>();
        if (!pass || pass->summary.passKind != kind) continue;
        passSeconds += pass->summary.passSeconds;
        double inside = 0;
        for (const RunPhaseTerm& term : pass->summary.terms) {
            seconds[term.name] += term.seconds;
            if (term.isInsidePass) inside += term.seconds;
        }
        seconds["other"] += std::max(0.0, pass->summary.passSeconds - inside);
    }
    std::map<std::string, double> shares;
    if (passSeconds <= 0) return shares;
    for (const auto& [name, value] : seconds) shares[name] = value / passSeconds;
    return shares;
}

// What the one-token step cost per decode token, as the run logs it.
std::optional<tools::StepFigures> stepFigures(const std::vector<RunEvent>& events) {
    for (const RunEvent& event : events) {
        const auto* log = event.as<RunEvent::Log>();
        if (log == nullptr) continue;
        if (auto figures = tools::stepFiguresOfLine(log->line)) return figures;
    }
    return std::nullopt;
}

// The run's read and compute shares of its decode passes (the common definition).
std::optional<ReadComputeShares> runShares(const std::vector<RunEvent>& events) {
    std::vector<RunPhaseSummary> summaries;
    for (const RunEvent& event : events) {
        if (const auto* pass = event.as<RunEvent::PhaseSummary>()) summaries.push_back(pass->summary);
    }
    return readComputeShares(summaries);
}

// The read pipeline's record of a run (its run record's "readPipeline"), null without one.
nlohmann::ordered_json readPipelineRecord(const std::vector<RunEvent>& events) {
    for (const RunEvent& event : events) {
        const auto* finished = event.as<RunEvent::Finished>();
        if (!finished || !finished->summary.resultJSON) continue;
        try {
            const std::vector<std::uint8_t>& bytes = *finished->summary.resultJSON;
            const auto record = parseBoundedJSON<nlohmann::ordered_json>(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            if (record.contains("readPipeline")) return record["readPipeline"];
        } catch (const std::exception&) {}
    }
    return nullptr;
}

double medianOf(const std::vector<ChatFigures>& runs, const std::optional<double> ChatFigures::*field) {
    std::vector<double> values;
    for (const ChatFigures& run : runs) {
        if (run.*field) values.push_back(*(run.*field));
    }
    return tools::median(values);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    const Options options = parse(argc, argv);
    const std::filesystem::path folder = std::filesystem::path(options.directory) / "k3-bench";
    try {
        std::filesystem::create_directories(options.directory);
        // The artifact's globals are written last, the checkpoint's record last of the checkpoint.
        if (!std::filesystem::exists(folder / "generator.json") ||
            !std::filesystem::exists(folder / "artifact" / "global" / "final.bin")) {
            const k3generator::TinyK3GeneratorOptions preset = k3generator::publishableTinyK3Options(
                k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::bench, options.seed));
            // The checkpoint, and its published artifact of about the same size.
            const std::uint64_t needed = estimatedPresetBytes(preset.config) * 2;
            struct statvfs volume {};
            if (statvfs(options.directory.c_str(), &volume) != 0) {
                std::cerr << "k3-decode-bench: cannot read the free space of " << options.directory << "\n";
                return 1;
            }
            const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
            if (available < needed) {
                std::cerr << "k3-decode-bench: " << options.directory << " has " << formatByteCount(available)
                          << " free, but the bench checkpoint needs about " << formatByteCount(needed)
                          << "; pick a volume with more room with --dir\n";
                return 1;
            }
            std::cerr << "k3-decode-bench: generating the bench checkpoint (about " << formatByteCount(needed)
                      << ") into " << folder.string() << "\n";
            if (!generateInChild(folder.string(), preset)) {
                std::cerr << "k3-decode-bench: generating the bench checkpoint failed\n";
                return 1;
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "k3-decode-bench: " << error.what() << "\n";
        return 1;
    }

    std::uint64_t modelBytes = 0;
    try {
        modelBytes = folderBytes(folder / "artifact");
    } catch (const std::exception& error) {
        std::cerr << "k3-decode-bench: " << error.what() << "\n";
        return 1;
    }
    const std::uint64_t budget = options.budgetBytes.value_or(std::min<std::uint64_t>(1ull << 30, modelBytes / 4));
    // A planned run takes any budget; a run with no plan (measuring streaming) stays at most half
    // the model, so that it reads its weights every token.
    if (const auto refusal = tools::streamingBudgetRefusal(
            budget, options.measuresStreaming, {modelBytes, 2, "model", "--budget alone to run it as planned"})) {
        std::cerr << "k3-decode-bench: " << *refusal << "\n";
        return 1;
    }

    std::unique_ptr<ChatEngine> engine;
    // The model-span anchor's measurements: before the runs (as the engine is made, when it
    // measures the runs' depth) and after them.
    std::vector<ModelSpanAnchor> anchors;
    // Each planned run's plan, in run order.
    std::vector<std::string> planLines;
    try {
        {
            RunnerChatEngineOptions engineOptions;
            engineOptions.artifactRoot = (folder / "artifact").string();
            engineOptions.workingDirectory = (std::filesystem::path(options.directory) / "run").string();
            engineOptions.budgetBytes = budget;
            engineOptions.minimumBudgetBytes = 0;
            engineOptions.maximumNewTokens = options.decodeTokens + 1;
            engineOptions.queueDepth = options.queueDepth;
            // With no depth stated, the model-span anchor is measured before the runs and its climb
            // is the runs' depth: the runs read at the depth the anchor reports.
            engineOptions.measureQueueDepthWhenMade = [&anchors, &options](const ChatStorageProbe& probe) {
                anchors.push_back(
                    tools::measureBenchAnchor(probe.span(), probe.readSizeBytes, std::nullopt, options.anchorSeconds));
                return anchors.back().climb();
            };
            engineOptions.expertReadAhead = options.expertReadAhead;
            engineOptions.expertsPerDispatch = options.expertsPerDispatch;
            engineOptions.uncachedReads = true;
            if (!options.measuresStreaming) {
                ArtifactReference reference;
                reference.root = engineOptions.artifactRoot;
                auto planner = std::make_shared<K3TurnPlanner>(
                    reference, std::filesystem::path(options.directory) / "run", budget, engineOptions.holdings);
                engineOptions.planTurn = [planner, &planLines](std::int64_t promptTokens,
                                                               std::int64_t maximumNewTokens) {
                    const K3TurnPrice price = planner->price(promptTokens, maximumNewTokens);
                    std::optional<PinPlan> plan = planner->plan(price, maximumNewTokens);
                    planLines.push_back(K3TurnPlanner::line(plan, price));
                    return plan;
                };
            }
            engine = std::make_unique<RunnerChatEngine>(engineOptions);
        }
    } catch (const std::exception& error) {
        std::cerr << "k3-decode-bench: " << error.what() << "\n";
        return 1;
    }
    const std::optional<ChatStorageProbe> probe = engine->storageProbe();
    if (!probe) {
        std::cerr << "k3-decode-bench: the engine names no file to measure the storage rate on\n";
        return 1;
    }

    const std::vector<std::int64_t> prompt = benchPrompt(folder);
    std::vector<ChatFigures> runs;
    std::vector<nlohmann::ordered_json> deviceChecks;
    std::optional<PrefillReads> prefill;
    std::map<std::string, double> prefillShares;
    double prefillMacs = 0;
    tools::SgemmRate sgemmRate;
    std::vector<std::string> digests;
    std::vector<std::map<std::string, double>> termShares;
    std::vector<ReadComputeShares> shares;
    std::vector<tools::StepFigures> steps;
    std::vector<nlohmann::ordered_json> pipelines;
    KernelAnchor kernelAnchor;
    std::vector<double> handoffMicroseconds;
    bool failed = false;
    try {
        const auto measureAnchor = [&] {
            return tools::measureBenchAnchor(probe->span(), probe->readSizeBytes, probe->queueDepth,
                                             options.anchorSeconds, anchors.empty() ? nullptr : &anchors.front());
        };
        if (anchors.empty()) anchors.push_back(measureAnchor());
        for (std::int64_t run = 0; run < options.runs; ++run) {
            tools::DeviceCountersWindow device(probe->path);
            device.begin();
            RunSession session = engine->start(prompt, options.decodeTokens + 1);
            std::vector<RunEvent> events;
            try {
                while (auto event = session.events.next()) events.push_back(std::move(*event));
            } catch (const std::exception& error) {
                std::cerr << "k3-decode-bench: run " << run + 1 << " failed: " << error.what() << "\n";
                failed = true;
                break;
            }
            device.end();
            runs.push_back(
                computeChatFigures(events, storageReadAnchor(anchors.front()), engine->readPath(), k3ChatRunReading()));
            pipelines.push_back(readPipelineRecord(events));
            deviceChecks.push_back(tools::deviceCrossCheck(pipelines.back(), device.stretch(),
                                                           "the run (its prefill of a short prompt included)"));
            digests.push_back(logitsDigest(events));
            termShares.push_back(passTermShares(events, RunPassKind::decode));
            if (auto run = runShares(events)) shares.push_back(*run);
            if (auto step = stepFigures(events)) steps.push_back(*step);
            // The pool's running average over the run's last loops: its decode's hand-offs.
            handoffMicroseconds.push_back(static_cast<double>(tensor::parallel_handoff_nanoseconds()) / 1e3);
        }
        if (options.prefillIds > 0 && !failed) {
            RunSession session = engine->start(tools::spreadPromptIds(options.prefillIds), 1);
            std::vector<RunEvent> events;
            try {
                while (auto event = session.events.next()) events.push_back(std::move(*event));
                prefill = prefillReads(events);
                if (prefill) prefill->logitsDigest = logitsDigest(events);
                prefillShares = passTermShares(events, RunPassKind::prefill);
                if (prefill) {
                    const TinyK3Config config = TinyK3Config::fromDirectory(folder.string());
                    prefillMacs = prefillMultiplyAdds(folder, config, static_cast<std::int64_t>(prefill->positions));
                    sgemmRate = tools::measureSgemmRate(static_cast<std::int64_t>(prefill->positions),
                                                        config.moeIntermediateSize, config.routedExpertHiddenSize, 5);
                }
            } catch (const std::exception& error) {
                std::cerr << "k3-decode-bench: the prefill run failed: " << error.what() << "\n";
                failed = true;
            }
        }
        anchors.push_back(measureAnchor());
        kernelAnchor = measureKernelAnchor(TinyK3Config::fromDirectory(folder.string()));
    } catch (const std::exception& error) {
        std::cerr << "k3-decode-bench: " << error.what() << "\n";
        return 1;
    }
    if (runs.empty()) return 1;

    // The stricter anchor: the faster of the measurements before and after the runs.
    const ModelSpanAnchor anchor = tools::stricterAnchor(anchors);
    // Each run's peak is the kernel's high-water mark over that run (VmHWM, reset when the run
    // began), or its largest sample where the mark could not be reset; the largest sample is kept
    // beside it.
    std::uint64_t peak = 0;
    std::uint64_t sampledPeak = 0;
    bool everyPeakKernel = true;
    for (const ChatFigures& run : runs) {
        peak = std::max(peak, run.peakFootprintBytes);
        sampledPeak = std::max(sampledPeak, run.sampledPeakFootprintBytes.value_or(run.peakFootprintBytes));
        everyPeakKernel = everyPeakKernel && run.peakSource == "VmHWM";
    }
    const bool withinBudget = peak <= budget;
    const double decodeRate = medianOf(runs, &ChatFigures::decodeBytesPerSecond);
    const double ratio = anchor.bytesPerSecond > 0 ? decodeRate / anchor.bytesPerSecond : 0;
    const double dense = medianOf(runs, &ChatFigures::denseBytesPerToken);
    const double expert = medianOf(runs, &ChatFigures::expertBytesPerToken);
    const double tokensPerSecond = medianOf(runs, &ChatFigures::tokensPerSecond);

    nlohmann::ordered_json report;
    report["benchmark"] = "k3-decode-bench";
    report["cpu"] = tools::cpuName();
    report["engine"] = engine->label();
    report["model"] = {
        {"directory", folder.string()}, {"bytes", modelBytes}, {"preset", "bench"}, {"seed", options.seed}};
    if (const auto* runner = dynamic_cast<const RunnerChatEngine*>(engine.get());
        runner && runner->queueDepthMeasurement()) {
        report["queueDepthMeasurement"] = *runner->queueDepthMeasurement();
    }
    report["knobs"] = {
        {"queueDepth", probe->queueDepth},
        {"queueDepthStated", options.queueDepth.has_value()},
        {"expertReadAhead", options.expertReadAhead ? nlohmann::ordered_json(*options.expertReadAhead)
                                                    : nlohmann::ordered_json("queue depth + 1, or experts per token")},
        {"expertsPerDispatch", options.expertsPerDispatch ? nlohmann::ordered_json(*options.expertsPerDispatch)
                                                          : nlohmann::ordered_json("experts per token")}};
    report["promptTokens"] = prompt.size();
    report["decodeTokens"] = options.decodeTokens;
    report["runs"] = options.runs;
    report["ours"] = {{"decodeBytesPerSecond", decodeRate},
                      {"denseBytesPerToken", dense},
                      {"expertBytesPerToken", expert},
                      {"decodeSecondsPerToken", tokensPerSecond > 0 ? 1.0 / tokensPerSecond : 0.0},
                      {"tokensPerSecond", tokensPerSecond},
                      {"ioWaitShare", medianOf(runs, &ChatFigures::ioWaitShare)},
                      {"reclaimShare", medianOf(runs, &ChatFigures::reclaimShare)},
                      {"readPath", runs.back().readPath}};
    report["anchor"] = tools::modelSpanAnchorReport(anchors);
    // The decode's rate over the older anchor (one file at the run's depth), a second figure only.
    report["ratioToOneFileAnchor"] = anchor.oneFileBytesPerSecond > 0 ? decodeRate / anchor.oneFileBytesPerSecond : 0;
    // What the device did during each run: the pipeline's counters beside the kernel's.
    report["device"] = {{"medians", tools::deviceCrossCheckMedians(deviceChecks)},
                        {"calibratedQueueDepth", probe->queueDepth},
                        {"perRun", deviceChecks}};
    // The disk is busy for about `ratio` of the decode time (bytes over its measured rate); of that,
    // the decode waited for `ioWaitShare`: the rest ran beside arithmetic.
    const double ioWaitShare = medianOf(runs, &ChatFigures::ioWaitShare);
    // Medians over the runs of the shares every decode bench reports (device busy and overlap as
    // metered; without them, the overlap is estimated as above).
    const auto medianShare = [&](auto field) {
        std::vector<double> values;
        for (const ReadComputeShares& run : shares) {
            if (const std::optional<double> value = field(run)) values.push_back(*value);
        }
        return values.empty() ? std::optional<double>() : std::optional<double>(tools::median(values));
    };
    const std::optional<double> deviceBusy = medianShare([](const ReadComputeShares& r) { return r.deviceBusy; });
    const std::optional<double> overlap = medianShare([](const ReadComputeShares& r) { return r.overlap; });
    report["overlapShare"] = overlap.value_or(std::max(0.0, ratio - ioWaitShare));
    report["deviceBusyShare"] = deviceBusy ? nlohmann::ordered_json(*deviceBusy) : nlohmann::ordered_json();
    report["deviceBusyTarget"] = 0.9;
    // The rate while a read is at the device, over the anchor: the ratio over the device-busy share.
    report["rateWhileReadingOverAnchor"] =
        deviceBusy && *deviceBusy > 0 ? nlohmann::ordered_json(ratio / *deviceBusy) : nlohmann::ordered_json();
    report["rateWhileReadingTarget"] = 0.9;
    nlohmann::ordered_json split = nlohmann::ordered_json::object();
    const std::pair<const char*, double ReadComputeShares::*> parts[] = {
        {"expertReadWait", &ReadComputeShares::expertReadWait},
        {"denseReadWait", &ReadComputeShares::denseReadWait},
        {"expertCompute", &ReadComputeShares::expertCompute},
        {"denseCompute", &ReadComputeShares::denseCompute},
        {"overhead", &ReadComputeShares::overhead}};
    for (const auto& part : parts) {
        // A copy, not the structured binding: clang does not capture bindings before C++20's rule.
        const auto field = part.second;
        split[part.first] =
            medianShare([field](const ReadComputeShares& r) { return std::optional<double>(r.*field); }).value_or(0.0);
    }
    report["decodeSplit"] = split;
    // Per decode token: milliseconds of each split term, and what the one-token step did (medians
    // over the runs of each run's median).
    nlohmann::ordered_json splitMilliseconds = nlohmann::ordered_json::object();
    const double secondsPerToken = tokensPerSecond > 0 ? 1.0 / tokensPerSecond : 0.0;
    for (const auto& [name, field] : parts) {
        splitMilliseconds[name] = split[name].get<double>() * secondsPerToken * 1e3;
    }
    report["decodeSplitMillisecondsPerToken"] = splitMilliseconds;
    if (!steps.empty()) report["stepPerToken"] = tools::stepPerTokenReport(steps);
    {
        const double expertSeconds = split["expertCompute"].get<double>() * secondsPerToken;
        const double denseSeconds = split["denseCompute"].get<double>() * secondsPerToken;
        const double computeSeconds = expertSeconds + denseSeconds + split["overhead"].get<double>() * secondsPerToken;
        const double expertRate = expertSeconds > 0 ? expert / expertSeconds : 0;
        const auto weightBytes = static_cast<double>(denseWeightBytes(folder / "artifact"));
        const double denseBound =
            kernelAnchor.memoryBytesPerSecond > 0 ? weightBytes / kernelAnchor.memoryBytesPerSecond : 0;
        const double readSeconds = anchor.bytesPerSecond > 0 ? (dense + expert) / anchor.bytesPerSecond : 0;
        const auto over = [](double a, double b) {
            return b > 0 ? nlohmann::ordered_json(a / b) : nlohmann::ordered_json();
        };
        report["tokenCompute"] = {
            {"expertProducts",
             {{"bytesPerSecond", expertRate},
              {"kernelBytesPerSecond", kernelAnchor.expertBytesPerSecond},
              {"kernelShapes", kernelAnchor.shapes},
              {"ratioToKernel", over(expertRate, kernelAnchor.expertBytesPerSecond)},
              {"ratioToKernelTarget", 0.7},
              {"poolHandoffMicroseconds", handoffMicroseconds.empty() ? 0.0 : tools::median(handoffMicroseconds)}}},
            {"dense",
             {{"seconds", denseSeconds},
              {"weightBytes", weightBytes},
              {"memoryBytesPerSecond", kernelAnchor.memoryBytesPerSecond},
              {"boundSeconds", denseBound},
              {"overBound", over(denseSeconds, denseBound)},
              {"overBoundTarget", 2.0}}},
            {"computeOverReadTime",
             {{"computeSeconds", computeSeconds},
              {"readSeconds", readSeconds},
              {"ratio", over(computeSeconds, readSeconds)},
              {"target", 0.5}}}};
    }
    // Median share of decode pass time per pass-summary term.
    std::map<std::string, std::vector<double>> byTerm;
    for (const auto& shares : termShares) {
        for (const auto& [name, share] : shares) byTerm[name].push_back(share);
    }
    nlohmann::ordered_json decodeTime = nlohmann::ordered_json::object();
    for (const auto& [name, shares] : byTerm) decodeTime[name] = tools::median(shares);
    report["decodeTimeShares"] = decodeTime;
    // The last run's read pipeline: engine, depth, arena, routes, pages (the one place of its counters).
    report["readPipeline"] = pipelines.empty() ? nlohmann::ordered_json() : pipelines.back();
    report["ratio"] = ratio;
    report["ratioTarget"] = ratioTarget;
    report["ratioTargetMet"] = ratio >= ratioTarget;
    if (prefill) {
        const double rate = prefill->seconds > 0 ? static_cast<double>(prefill->bytesRead) / prefill->seconds : 0.0;
        const double overDistinct =
            prefill->distinctExpertBytes > 0
                ? static_cast<double>(prefill->expertBytesRead) / static_cast<double>(prefill->distinctExpertBytes)
                : 0.0;
        const double prefillRatio = anchor.bytesPerSecond > 0 ? rate / anchor.bytesPerSecond : 0.0;
        // Bound by the larger of reading and multiplying; beside it, the reads against the experts routed.
        report["prefill"] =
            tools::prefillBoundReport(static_cast<std::int64_t>(prefill->positions), prefill->seconds,
                                      prefill->bytesRead, anchor.bytesPerSecond, prefillMacs, sgemmRate);
        report["prefill"]["expertBytesRead"] = prefill->expertBytesRead;
        report["prefill"]["distinctExpertBytes"] = prefill->distinctExpertBytes;
        report["prefill"]["expertBytesOverDistinct"] = overDistinct;
        report["prefill"]["expertBytesOverDistinctTarget"] = 1.2;
        report["prefill"]["bytesPerSecond"] = rate;
        report["prefill"]["ratio"] = prefillRatio;
        report["prefill"]["ratioTarget"] = ratioTarget;
        report["prefill"]["logitsDigest"] = prefill->logitsDigest;
        // Where the prefill pass's time went, by pass-summary term.
        report["prefill"]["timeShares"] = prefillShares;
        report["prefill"]["layerBoundariesTrimmed"] = prefill->boundariesTrimmed;
        report["prefill"]["layerBoundaries"] = prefill->boundaries;
    }
    report["memory"] = {{"budgetBytes", budget},
                        {"peakBytes", peak},
                        {"peakSource", everyPeakKernel ? "VmHWM" : "sampled"},
                        {"sampledPeakFootprintBytes", sampledPeak},
                        {"withinBudget", withinBudget}};
    report["memory"]["measuresStreaming"] = options.measuresStreaming;
    report["memory"]["plans"] = planLines;
    report["perRun"] = nlohmann::ordered_json::array();
    try {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            nlohmann::ordered_json run = encodeChatFigures(runs[i]);
            run["logitsDigest"] = i < digests.size() ? digests[i] : std::string();
            report["perRun"].push_back(std::move(run));
        }
    } catch (const std::exception& error) {
        std::cerr << "k3-decode-bench: " << error.what() << "\n";
        failed = true;
    }
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    for (const ChatFigures& run : runs) {
        if (const std::string exceeded = budgetExceededText(run); !exceeded.empty()) {
            std::cerr << "k3-decode-bench: " << exceeded << "\n";
        }
    }
    return failed || !withinBudget ? 1 : 0;
}
