// v41-decode-bench: how close the V4.1 runner's decode gets to the disk. It reads a seeded V4.1
// artifact of the bench preset (generated in a child process under the work folder after a
// free-space check, or an earlier `v41-tiny-generate --preset bench --out DIR` folder given with
// --reuse, kept read-only), checks the preset's shape from its manifests (routed-expert bytes per
// token at least ten times the dense bytes per token, expert tiles of at least 256 KiB, at least
// twice as many experts per token as the queue depth; required when measuring streaming, reported
// only for --budget alone, which runs any artifact the chat admits, the chat preset too), and binds it
// under the work folder to a runtime authority: the generated folder in place (a reused one is
// copied there first), with the tokenizer cut to the model's vocabulary and given the six chat
// controls, and a license beside
// it; every file is hashed as it stands (a local verification, not one against the hub).
//
// Then it runs the V4.1 runner at a stated scale, reading around the page cache (uncachedReads),
// its budget planned as the chat's turn plans it (the same runner pricing: the pinned tier once the
// budget clears the working-set floor; the plan's line is in the JSON, "plan"; every run priced
// with one holdings figure) at any budget, above the artifact too,
// or with --streaming nothing pinned, every weight streamed at every pass (the measurement of
// streaming) under a budget of at most half the artifact,
// over a short prompt and 32 or more decode tokens, several times. The figure is the (dense +
// expert) bytes read per decode token over the decode seconds per token, beside the storage
// model-span anchor: the storage benchmark's uncached random-read rate over every expert container
// at the size of the runner's expert reads and the device's best depth, with the rate at the run's
// queue depth and the older one-file anchor beside it, measured before the runs and after the last
// (the faster counts); the first measurement's climb is handed to the runner's queue-depth
// calibration, so that the runs read at the anchor's best depth (or --queue-depth); target at
// least 0.8 of it. Beside the pipeline's mean reads at the
// device and rate while busy over the decode, the kernel's own counters of the device
// (/proc/diskstats) over the same stretch.
// Beside it, the shares of the decode passes from the read pipeline's counters: the device busy,
// reads under compute, the waits for expert and dense reads, the expert and dense compute and the
// overhead, and the rate while reading against the anchor; and the anchor of earlier benches (the
// tile stride at queue depth 8), for comparison.
// Memory is checked, not assumed: "5" is written to /proc/self/clear_refs before each run, and the
// kernel's high-water mark (VmHWM) and the budget sentry's absolute peak must stay within the
// budget, else the exit status is 1. When the kernel refuses the reset, each run is made in a child
// process of its own (the JSON says so), whose whole life the high-water mark then covers.
//
//   v41-decode-bench [--reuse DIR | --work-dir DIR] [--runs N] [--decode-tokens N] [--budget SIZE]
//                    [--streaming] [--queue-depth N] [--prompt-salt N] [--anchor-seconds S]
//                    [--runs-in-children] [--log] [--prefill-ids N] [--prefill-budget SIZE]
//
// One more run prefills a prompt of --prefill-ids ids (1,024 by default, 0 skips it) under its own
// budget (the decode budget by default), beside its bound (tools/support/PrefillBound.hpp): the
// prompt's weight multiply-adds from the blocks' manifests (every matrix once a position, the
// routed experts' k of E, the output head once) over OpenBLAS sgemm at a routed expert's shape
// and the rows a prompt sends to one expert, measured in the same run, and its bytes read over
// the storage rate.
//
// Prints one JSON document: the ratio, medians over the runs (bytes per token, tok/s, the decode
// time shares of I/O wait, reclaim, telemetry and budget checks, every phase term), the transient
// the runs held beside the policy's, every run, the anchor, the preset's checks, the memory
// figures, the CPU and the machine's load.
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"
#include "deepseek-v41/testing/V41StructuralTokens.hpp"
#include "experts/step/StepTokenText.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/process/ProcessReadBytes.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
#include "runs/contract/RunPhaseSummary.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/hashing/SHA256.hpp"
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
#include "tools/support/StreamingBudget.hpp"
#include "tools/support/UncachedReadAnchor.hpp"
#include "verification/testing/VerifiedTree.hpp"

extern char** environ;

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr double ratioTarget = 0.8;
// The bench preset's artifact takes about 9.7 GB; a little room on top.
constexpr std::uint64_t generatedBytesNeeded = 11ull << 30;
constexpr std::uint64_t minimumTileBytes = 256ull << 10;

struct Options : tools::DecodeBenchOptions {
    Options() : DecodeBenchOptions("/var/tmp/corvane-v41-decode-bench") {}
    std::int64_t promptSalt = 3;
    bool runsInChildren = false;
    bool log = false;
    // No pin plan at any budget: the measurement of streaming.
    bool streaming = false;
    // The prompt of the prefill measurement, in ids (0: none), and its budget (absent: the decode budget).
    std::int64_t prefillIds = 1024;
    std::optional<std::uint64_t> prefillBudgetBytes;
    // Set in a child that makes one run and prints its figures.
    bool childRun = false;
};

void printUsage(std::ostream& out) {
    out << "usage: v41-decode-bench [--reuse DIR | --work-dir DIR] [--runs N] [--decode-tokens N]\n"
        << "       [--budget SIZE] [--streaming] [--queue-depth N] [--prompt-salt N] [--anchor-seconds S]\n"
        << "       [--runs-in-children] [--log] [--prefill-ids N] [--prefill-budget SIZE]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "v41-decode-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    // The program's own options.
    const auto own = [&](const std::string& option, const std::function<std::string()>& value) {
        if (option == "--prompt-salt") {
            options.promptSalt = tools::parsePositive(value(), "--prompt-salt", usage);
        } else if (option == "--runs-in-children") {
            options.runsInChildren = true;
        } else if (option == "--log") {
            options.log = true;
        } else if (option == "--streaming") {
            options.streaming = true;
        } else if (option == "--prefill-ids") {
            options.prefillIds = tools::parsePrefillIds(value(), usage);
        } else if (option == "--prefill-budget") {
            options.prefillBudgetBytes = tools::parsePrefillBudget(value(), usage);
        } else if (option == "--child-run") {
            options.childRun = true;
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

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Writes the preset in a child process, so that the generator's memory never reaches this
// process's high-water mark. Returns whether it succeeded.
bool generateInChild(const fs::path& folder) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        try {
            const auto plan = v41generator::planV41TinyArtifact({v41generator::V41TinyPreset::bench, 1});
            (void)v41generator::writeV41TinyArtifact(plan, folder);
            ::_exit(0);
        } catch (const std::exception& error) {
            std::cerr << "v41-decode-bench: " << error.what() << "\n";
            ::_exit(1);
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- the preset's shape, from its manifests ---------------------------------------------------

struct PresetShape {
    std::uint64_t artifactBytes = 0;
    std::uint64_t densePerTokenBytes = 0;   // every block's dense files and the output head
    std::uint64_t expertPerTokenBytes = 0;  // experts per token of each block's three containers
    std::uint64_t widestTileBytes = 0;
    fs::path widestContainer;
    std::vector<std::string> expertContainers;  // every block's: the span the decode reads
    std::int64_t expertsPerToken = 0;
    std::int64_t blocks = 0;
};

PresetShape measurePreset(const fs::path& artifact) {
    PresetShape shape;
    shape.artifactBytes = folderBytes(artifact);
    const auto inference = parseBoundedJSON<nlohmann::json>(fileText(artifact / "inference-config.json"));
    shape.expertsPerToken = inference.at("n_activated_experts").get<std::int64_t>();
    std::uint64_t widestContainerBytes = 0;
    for (const auto& entry : fs::directory_iterator(artifact)) {
        const std::string unit = entry.path().filename().string();
        if (!entry.is_directory() || !unit.starts_with("layers")) continue;
        ++shape.blocks;
        const auto manifest = parseBoundedJSON<nlohmann::json>(fileText(entry.path() / "manifest.json"));
        for (const auto& file : manifest.at("files")) {
            const std::string name = file.at("name").get<std::string>();
            const auto bytes = file.at("bytes").get<std::uint64_t>();
            const std::string kind = file.at("kind").get<std::string>();
            if (kind == "engram-part") continue;  // read a row at a time
            if (!file.contains("members_per_tile")) {
                shape.densePerTokenBytes += bytes;
                continue;
            }
            const auto tiles = std::max<std::uint64_t>(1, file.at("count").get<std::uint64_t>());
            const auto members = std::max<std::uint64_t>(1, file.at("members").get<std::uint64_t>());
            shape.widestTileBytes = std::max(shape.widestTileBytes, bytes / tiles);
            shape.expertPerTokenBytes += bytes / members * static_cast<std::uint64_t>(shape.expertsPerToken);
            shape.expertContainers.push_back((entry.path() / name).string());
            if (bytes > widestContainerBytes) {
                widestContainerBytes = bytes;
                shape.widestContainer = entry.path() / name;
            }
        }
    }
    if (fs::exists(artifact / "global00" / "head.bin"))
        shape.densePerTokenBytes += fs::file_size(artifact / "global00" / "head.bin");
    return shape;
}

// Multiply-adds of the weight products of a prefill of `positions` ids, from the blocks' manifests
// (attention scores, the lookups and the other per-position arithmetic aside): every block's
// matrices (tile containers and two-dimensional plain tensors) once a position, k of the E routed
// experts' projections, and the output head once; and a routed expert projection's shape (rows,
// inputs) for the sgemm anchor.
struct PrefillWork {
    double multiplyAdds = 0;
    std::int64_t expertRows = 0;
    std::int64_t expertInputs = 0;
    std::int64_t experts = 0;
    std::int64_t expertsPerToken = 0;
};

PrefillWork prefillWork(const fs::path& artifact, std::int64_t positions) {
    PrefillWork work;
    const auto inference = parseBoundedJSON<nlohmann::json>(fileText(artifact / "inference-config.json"));
    work.experts = inference.at("n_routed_experts").get<std::int64_t>();
    work.expertsPerToken = inference.at("n_activated_experts").get<std::int64_t>();
    const auto matrixElements = [](const nlohmann::json& entry) {
        const auto& shape = entry.at("shape");
        return shape.size() == 2 ? shape[0].get<double>() * shape[1].get<double>() : 0.0;
    };
    double perPosition = 0;
    for (const auto& entry : fs::directory_iterator(artifact)) {
        if (!entry.is_directory() || !entry.path().filename().string().starts_with("layers")) continue;
        const auto manifest = parseBoundedJSON<nlohmann::json>(fileText(entry.path() / "manifest.json"));
        for (const auto& file : manifest.at("files")) {
            const std::string kind = file.at("kind").get<std::string>();
            if (kind == "tile-container" && file.contains("rows_per_member")) {
                const auto rows = file.at("rows_per_member").get<std::int64_t>();
                const auto cols = file.at("cols").get<std::int64_t>();
                perPosition +=
                    static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(work.expertsPerToken);
                work.expertRows = rows;
                work.expertInputs = cols;
            } else if (kind == "tile-container") {
                perPosition += file.at("rows").get<double>() * file.at("cols").get<double>();
            } else if (kind == "blob" && file.contains("members")) {
                for (const auto& member : file.at("members")) perPosition += matrixElements(member);
            } else if (kind == "blob" && file.contains("shape")) {
                perPosition += matrixElements(file);
            }
        }
    }
    double head = 0;
    const auto global = parseBoundedJSON<nlohmann::json>(fileText(artifact / "global00" / "manifest.json"));
    for (const auto& file : global.at("files")) {
        if (file.value("source_tensor", std::string()) == "head.weight") head += matrixElements(file);
    }
    work.multiplyAdds = static_cast<double>(positions) * perPosition + head;
    return work;
}

// ---- the bound copy ---------------------------------------------------------------------------

// `<location>/v41` bound: the tokenizer rewritten and a license beside it. A generated folder lives
// there already and is bound in place; a reused one is copied there first (the runtime authority
// takes only files of one link, so hard links will not do). Kept while "bound.json" names the same
// source index; else made again.
fs::path bindCopy(const fs::path& source, const fs::path& location) {
    const fs::path folder = location / "v41";
    const std::string marker = sha256Hex(fileText(source / "index.json"));
    if (fs::exists(location / "bound.json")) {
        const auto bound = parseBoundedJSON<nlohmann::json>(fileText(location / "bound.json"));
        if (bound.value("sourceIndexSHA256", "") == marker && fs::exists(folder / "LICENSE")) return folder;
    }
    fs::remove(location / "bound.json");
    if (fs::weakly_canonical(source) != fs::weakly_canonical(folder)) {
        const std::uint64_t bytes = folderBytes(source);
        fs::remove_all(location);
        fs::create_directories(location);
        if (freeBytes(location) < bytes + (1ull << 30)) {
            throw std::runtime_error(location.string() + " has " + formatByteCount(freeBytes(location)) +
                                     " free; the bound copy needs " + formatByteCount(bytes));
        }
        std::cerr << "v41-decode-bench: copying the artifact (" << formatByteCount(bytes) << ") to " << folder.string()
                  << "\n";
        fs::copy(source, folder, fs::copy_options::recursive);
    }
    const auto inference = parseBoundedJSON<nlohmann::json>(fileText(folder / "inference-config.json"));
    const auto vocabulary = inference.at("vocab_size").get<std::int64_t>();
    // Rewriting a bound tokenizer again gives the same bytes, so an interrupted binding can resume.
    writeFileAtomically((folder / "tokenizer.json").string(),
                        v41testing::withStructuralTokens(fileText(folder / "tokenizer.json"), vocabulary));
    writeFileAtomically((folder / "LICENSE").string(), "The seeded V4.1 bench model's license.\n");
    writeFileAtomically(
        (location / "bound.json").string(),
        nlohmann::json{{"sourceIndexSHA256", marker}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return folder;
}

// The authority over the bound copy, every file hashed as it stands; the evidence binds the
// configuration and the tokenizer (with its license) to the index's source, as a verification of a
// published V4.1 folder records them.
std::shared_ptr<const ArtifactRuntimeAuthority> authorityOver(const fs::path& location) {
    const fs::path folder = location / "v41";
    const auto index = parseBoundedJSON<nlohmann::json>(fileText(folder / "index.json"));
    const std::string repository = index.at("source_repo").get<std::string>();
    const std::string revision = index.at("source_revision").get<std::string>();
    const std::string configText = fileText(folder / "config.json");
    const std::string tokenizerText = fileText(folder / "tokenizer.json");
    ArtifactVerificationEvidence evidence =
        testing_support::verifiedEvidenceOf(folder.string(), ModelID::deepseekV41Flash);
    evidence.index.shape = ArtifactIndexShape::singleSourceUnits;
    evidence.index.repositories = {{repository, revision, std::nullopt}};
    evidence.index.configuration = ArtifactConfigurationIdentity::make("config.json", configText.size(),
                                                                       sha256Hex(configText), repository, revision);
    evidence.index.tokenizer = ArtifactTokenizerIdentity::make(
        "tokenizer.json", tokenizerText.size(), sha256Hex(tokenizerText), repository, revision, "LICENSE");
    const testing_support::FixedVolumeProbes probes;
    return ArtifactRuntimeAuthority::make(ArtifactVerificationRoot::open({"v41"}, location.string()),
                                          std::move(evidence), probes);
}

// The workload factory of the generated artifact: its own release and Engram hash constants.
std::shared_ptr<DeepSeekV41ArtifactWorkloadFactory> generatedFactory(const fs::path& folder) {
    auto factory = std::make_shared<DeepSeekV41ArtifactWorkloadFactory>();
    factory->engramConstants = v41testing::readGeneratedEngram(folder).constants;
    const auto index = parseBoundedJSON<nlohmann::json>(fileText(folder / "index.json"));
    const std::string repository = index.at("source_repo").get<std::string>();
    factory->knownReleases = {
        DeepSeekV41Release{"generated", repository, index.at("source_revision").get<std::string>(), repository}};
    return factory;
}

// ---- one run ----------------------------------------------------------------------------------

using tools::highWaterMarkBytes;
using tools::resetHighWaterMark;

// Time spent in the engine's process samples and the sentry's footprint reads while decoding.
struct SampleClocks {
    std::atomic<bool> decoding{false};
    std::atomic<std::uint64_t> telemetryNanoseconds{0};
    std::atomic<std::uint64_t> telemetryCalls{0};
    std::atomic<std::uint64_t> budgetCheckNanoseconds{0};
    std::atomic<std::uint64_t> budgetCheckCalls{0};

    void reset() {
        decoding = false;
        telemetryNanoseconds = 0;
        telemetryCalls = 0;
        budgetCheckNanoseconds = 0;
        budgetCheckCalls = 0;
    }
};

struct RunFigures {
    std::vector<std::int64_t> ids;
    std::string logitsSHA256;
    std::string readPath;
    std::string stepLine;  // the run's one-token step line
    std::string planLine;  // the run's memory dial line: its pin plan, or why it has none
    std::int64_t decodeTokens = 0;
    double decodeSeconds = 0;  // from the prefill token's telemetry to the last token's
    double decodePassSeconds = 0;
    std::uint64_t denseBytes = 0;
    std::uint64_t expertBytes = 0;
    // What the run's pin plan projects a later pass reads (none without a plan), and what the kernel
    // read from storage for the process over the decode.
    std::optional<std::uint64_t> plannedBytesPerToken;
    std::optional<std::uint64_t> processKernelBytes;
    std::map<std::string, double> termSeconds;  // decode passes only
    double telemetrySeconds = 0;
    double budgetCheckSeconds = 0;
    std::uint64_t highWaterMark = 0;
    std::uint64_t absolutePeak = 0;
    std::uint64_t entryFootprint = 0;
    std::uint64_t arrayPeak = 0;
    bool highWaterMarkReset = false;
    bool inChild = false;
    std::string failure;
    // The runner's read pipeline record: queue depth, arena, the decode passes' counters and shares.
    nlohmann::json readPipeline;
    // Its decode counters beside the kernel's counters of the device over the decode.
    nlohmann::json deviceCheck;

    std::int64_t queueDepth() const { return readPipeline.value("queueDepth", std::int64_t{0}); }
    // The mean size of the device's reads while decoding.
    std::int64_t meanReadBytes() const {
        if (!readPipeline.contains("decodeCounters")) return 0;
        const auto& counters = readPipeline.at("decodeCounters");
        const auto reads = counters.value("deviceReads", std::uint64_t{0});
        return reads > 0 ? static_cast<std::int64_t>(counters.value("deviceBytes", std::uint64_t{0}) / reads) : 0;
    }
    double pipelineShare(const std::string& name) const {
        if (!readPipeline.contains("shares")) return 0;
        return readPipeline.at("shares").value(name, 0.0);
    }

    double bytesPerSecond() const {
        return decodeSeconds > 0 ? static_cast<double>(denseBytes + expertBytes) / decodeSeconds : 0;
    }
    double share(const std::string& term) const {
        const auto found = termSeconds.find(term);
        return found == termSeconds.end() || decodeSeconds <= 0 ? 0 : found->second / decodeSeconds;
    }
    double shareOf(double seconds) const { return decodeSeconds > 0 ? seconds / decodeSeconds : 0; }
};

nlohmann::json encodeFigures(const RunFigures& r) {
    nlohmann::json terms = nlohmann::json::object();
    for (const auto& [name, seconds] : r.termSeconds) terms[name] = seconds;
    return {{"ids", r.ids},
            {"logitsSHA256", r.logitsSHA256},
            {"readPath", r.readPath},
            {"stepLine", r.stepLine},
            {"planLine", r.planLine},
            {"decodeTokens", r.decodeTokens},
            {"decodeSeconds", r.decodeSeconds},
            {"decodePassSeconds", r.decodePassSeconds},
            {"denseBytes", r.denseBytes},
            {"expertBytes", r.expertBytes},
            {"plannedBytesPerToken", r.plannedBytesPerToken ? nlohmann::json(*r.plannedBytesPerToken) : nullptr},
            {"processKernelBytes", r.processKernelBytes ? nlohmann::json(*r.processKernelBytes) : nullptr},
            {"termSeconds", terms},
            {"telemetrySeconds", r.telemetrySeconds},
            {"budgetCheckSeconds", r.budgetCheckSeconds},
            {"highWaterMarkBytes", r.highWaterMark},
            {"sentryAbsolutePeakBytes", r.absolutePeak},
            {"entryFootprintBytes", r.entryFootprint},
            {"arrayPeakBytes", r.arrayPeak},
            {"highWaterMarkReset", r.highWaterMarkReset},
            {"failure", r.failure},
            {"readPipeline", r.readPipeline},
            {"deviceCheck", r.deviceCheck}};
}

RunFigures decodeFigures(const nlohmann::json& j) {
    RunFigures r;
    r.ids = j.at("ids").get<std::vector<std::int64_t>>();
    r.logitsSHA256 = j.at("logitsSHA256").get<std::string>();
    r.readPath = j.at("readPath").get<std::string>();
    r.stepLine = j.value("stepLine", std::string());
    r.planLine = j.value("planLine", std::string());
    r.decodeTokens = j.at("decodeTokens").get<std::int64_t>();
    r.decodeSeconds = j.at("decodeSeconds").get<double>();
    r.decodePassSeconds = j.at("decodePassSeconds").get<double>();
    r.denseBytes = j.at("denseBytes").get<std::uint64_t>();
    r.expertBytes = j.at("expertBytes").get<std::uint64_t>();
    const auto optionalBytes = [&j](const char* key) -> std::optional<std::uint64_t> {
        if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
        return j.at(key).get<std::uint64_t>();
    };
    r.plannedBytesPerToken = optionalBytes("plannedBytesPerToken");
    r.processKernelBytes = optionalBytes("processKernelBytes");
    for (const auto& [name, seconds] : j.at("termSeconds").items()) r.termSeconds[name] = seconds.get<double>();
    r.telemetrySeconds = j.at("telemetrySeconds").get<double>();
    r.budgetCheckSeconds = j.at("budgetCheckSeconds").get<double>();
    r.highWaterMark = j.at("highWaterMarkBytes").get<std::uint64_t>();
    r.absolutePeak = j.at("sentryAbsolutePeakBytes").get<std::uint64_t>();
    r.entryFootprint = j.at("entryFootprintBytes").get<std::uint64_t>();
    r.arrayPeak = j.at("arrayPeakBytes").get<std::uint64_t>();
    r.highWaterMarkReset = j.at("highWaterMarkReset").get<bool>();
    r.failure = j.at("failure").get<std::string>();
    r.readPipeline = j.value("readPipeline", nlohmann::json());
    r.deviceCheck = j.value("deviceCheck", nlohmann::json());
    return r;
}

// A number named `key` anywhere in a run document (0 when absent).
std::uint64_t findNumber(const nlohmann::json& document, const std::string& key) {
    if (document.is_object()) {
        for (const auto& [name, value] : document.items()) {
            if (name == key && value.is_number_unsigned()) return value.get<std::uint64_t>();
            if (const std::uint64_t found = findNumber(value, key)) return found;
        }
    } else if (document.is_array()) {
        for (const auto& value : document) {
            if (const std::uint64_t found = findNumber(value, key)) return found;
        }
    }
    return 0;
}

// The object named `key` anywhere in a run document (null when absent).
nlohmann::json findObject(const nlohmann::json& document, const std::string& key) {
    if (document.is_object()) {
        for (const auto& [name, value] : document.items()) {
            if (name == key && value.is_object()) return value;
            if (nlohmann::json found = findObject(value, key); !found.is_null()) return found;
        }
    } else if (document.is_array()) {
        for (const auto& value : document) {
            if (nlohmann::json found = findObject(value, key); !found.is_null()) return found;
        }
    }
    return nullptr;
}

RunFigures runOnce(DeepSeekV41DecodeRunner& runner, const RunRequest& request, SampleClocks& clocks, bool log) {
    RunFigures figures;
    clocks.reset();
    figures.highWaterMarkReset = resetHighWaterMark();
    tools::DeviceCountersWindow device(request.artifact.root.string());
    RunSession session = runner.start(request);
    std::optional<RunTelemetry> prefillTelemetry;
    std::optional<RunTelemetry> lastTelemetry;
    std::optional<std::uint64_t> kernelAtDecode;
    bool afterToken = false;
    bool afterPrefill = false;
    try {
        while (auto event = session.events.next()) {
            if (const auto* token = event->as<RunEvent::Token>()) {
                afterToken = true;
                afterPrefill = token->token.isPrefillToken;
                if (token->token.isPrefillToken) {
                    clocks.decoding = true;
                } else {
                    ++figures.decodeTokens;
                    figures.decodePassSeconds += token->token.secondsSincePreviousToken;
                }
            } else if (const auto* telemetry = event->as<RunEvent::Telemetry>()) {
                figures.arrayPeak = std::max(figures.arrayPeak, telemetry->telemetry.mlxPeakBytes);
                if (afterToken) {
                    (afterPrefill ? prefillTelemetry : lastTelemetry) = telemetry->telemetry;
                    if (afterPrefill) {
                        device.begin();
                        kernelAtDecode = processKernelReadBytes();
                    }
                    afterToken = false;
                }
            } else if (const auto* pass = event->as<RunEvent::PhaseSummary>()) {
                if (pass->summary.passKind != RunPassKind::decode) continue;
                for (const RunPhaseTerm& term : pass->summary.terms) figures.termSeconds[term.name] += term.seconds;
            } else if (const auto* line = event->as<RunEvent::Log>()) {
                if (log) std::cerr << "  " << line->line << "\n";
                if (line->line.rfind("read path: ", 0) == 0) figures.readPath = line->line.substr(11);
                if (parseOneTokenStepLine(line->line)) figures.stepLine = line->line;
                if (line->line.rfind("V4.1 memory dial: ", 0) == 0) figures.planLine = line->line;
            } else if (const auto* accepted = event->as<RunEvent::Accepted>()) {
                if (const auto& plan = accepted->acceptance.pinPlan)
                    figures.plannedBytesPerToken = plan->inlineBytesPerToken;
            } else if (const auto* finished = event->as<RunEvent::Finished>()) {
                device.end();
                const std::optional<std::uint64_t> kernelAtEnd = processKernelReadBytes();
                if (kernelAtDecode && kernelAtEnd && *kernelAtEnd >= *kernelAtDecode) {
                    figures.processKernelBytes = *kernelAtEnd - *kernelAtDecode;
                }
                clocks.decoding = false;
                figures.ids = finished->summary.tokenIDs;
                if (finished->summary.logitsDigest) figures.logitsSHA256 = finished->summary.logitsDigest->hex;
                if (const auto& document = finished->summary.resultJSON) {
                    const auto parsed =
                        parseBoundedJSON<nlohmann::json>(std::string(document->begin(), document->end()));
                    figures.absolutePeak = findNumber(parsed, "absolutePeakFootprintBytes");
                    figures.entryFootprint = findNumber(parsed, "entryFootprintBytes");
                    figures.readPipeline = findObject(parsed, "readPipeline");
                }
            } else if (event->as<RunEvent::Cancelled>()) {
                figures.failure = "the run was cancelled";
            }
        }
    } catch (const std::exception& error) {
        figures.failure = error.what();
    }
    clocks.decoding = false;
    figures.deviceCheck = tools::deviceCrossCheck(
        figures.readPipeline.is_object() ? figures.readPipeline.value("decodeCounters", nlohmann::json()) : nullptr,
        device.stretch(), "the decode (prefill token to the run's end)");
    while (session.payloadFlow && session.payloadFlow->next()) {}
    figures.highWaterMark = highWaterMarkBytes();
    figures.telemetrySeconds = static_cast<double>(clocks.telemetryNanoseconds.load()) / 1e9;
    figures.budgetCheckSeconds = static_cast<double>(clocks.budgetCheckNanoseconds.load()) / 1e9;
    if (prefillTelemetry && lastTelemetry) {
        const tools::DecodeStretch stretch = tools::decodeStretch(*prefillTelemetry, *lastTelemetry);
        figures.decodeSeconds = stretch.seconds;
        figures.denseBytes = stretch.denseBytes;
        figures.expertBytes = stretch.expertBytes;
    }
    return figures;
}

// One run in a child process of its own (this program again with --child-run), for when the
// high-water mark cannot be reset in this one.
RunFigures runInChild(int argc, char** argv, const std::vector<std::string>& more) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("cannot make a pipe for the child run");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> arguments(argv, argv + argc);
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.emplace_back("--child-run");
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start the child run");
    }
    std::string output;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (output.empty()) throw std::runtime_error("the child run printed nothing");
    RunFigures figures = decodeFigures(parseBoundedJSON<nlohmann::json>(output));
    figures.inChild = true;
    return figures;
}

double medianOver(const std::vector<RunFigures>& runs, const std::function<double(const RunFigures&)>& figure) {
    return tools::medianOver<RunFigures>(runs, figure);
}

// Ids spread over the vocabulary above the six controls.
std::vector<std::int64_t> benchPrompt(std::int64_t vocabulary, std::int64_t salt) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < 8; ++i) ids.push_back(7 + (i * 7 + salt) % (vocabulary - 7));
    return ids;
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
        // Generated straight into the bound location, where it is bound in place.
        const fs::path generated = options.reuse ? *options.reuse : options.workDirectory / "bound" / "v41";
        if (!options.reuse && !fs::exists(generated / "generator.json")) {
            const std::uint64_t available = freeBytes(options.workDirectory);
            if (available < generatedBytesNeeded) {
                std::cerr << "v41-decode-bench: " << options.workDirectory << " has " << formatByteCount(available)
                          << " free; the bench artifact needs " << formatByteCount(generatedBytesNeeded)
                          << "; pick a volume with more room with --work-dir\n";
                return 1;
            }
            fs::remove_all(generated.parent_path());
            fs::create_directories(generated.parent_path());
            std::cerr << "v41-decode-bench: generating the bench preset into " << generated.string() << "\n";
            if (!generateInChild(generated)) {
                std::cerr << "v41-decode-bench: generating the bench preset failed\n";
                return 1;
            }
        }
        const PresetShape shape = measurePreset(generated);
        const std::uint64_t budget = options.budgetBytes.value_or(shape.artifactBytes / 2);
        // Streaming only measures streaming well below the artifact; a planned budget is any size.
        if (const auto refusal =
                tools::streamingBudgetRefusal(budget, options.streaming, {shape.artifactBytes, 2, "artifact"})) {
            std::cerr << "v41-decode-bench: " << *refusal << "\n";
            return 1;
        }
        nlohmann::ordered_json presetChecks = {
            {"expertBytesAtLeast10xDense", shape.expertPerTokenBytes >= 10 * shape.densePerTokenBytes},
            {"tilesAtLeast256KiB", shape.widestTileBytes >= minimumTileBytes}};
        // The shape is what a measurement of streaming (--streaming, or no --budget) needs; a budget
        // run as the chat runs it (--budget alone) runs over any artifact the chat admits, the chat
        // preset included, and says whether the shape holds.
        const bool shapeRequired = options.streaming || !options.budgetBytes;

        const fs::path location = options.workDirectory / "bound";
        if (!options.childRun) (void)bindCopy(generated, location);
        const fs::path folder = location / "v41";
        if (!options.childRun) std::cerr << "v41-decode-bench: hashing the bound copy for its local verification\n";
        const auto config = parseBoundedJSON<nlohmann::json>(fileText(folder / "inference-config.json"));
        const auto vocabulary = config.at("vocab_size").get<std::int64_t>();

        RunRequest request;
        request.model = ModelID::deepseekV41Flash;
        request.artifact.root = folder;
        request.artifact.runtimeAuthority = authorityOver(location);
        request.prompt = Prompt::tokenIDs(benchPrompt(vocabulary, options.promptSalt));
        request.memoryBudgetBytes = budget;
        request.maximumNewTokens = options.decodeTokens + 1;
        if (options.queueDepth) request.knobs.queueDepth = *options.queueDepth;

        auto clocks = std::make_shared<SampleClocks>();
        DeepSeekV41DecodeRunnerOptions runnerOptions;
        runnerOptions.uncachedReads = true;
        runnerOptions.engineSettings.streamsEveryWeight = options.streaming;
        const auto calibration = std::make_shared<QueueDepthCalibration>();
        runnerOptions.engineSettings.queueDepthCalibration = calibration;
        // Every run, and the chat's turn, priced with one holdings figure.
        runnerOptions.engineSettings.holdings = tools::benchHoldings();
        runnerOptions.engineSettings.sampleTelemetry = [clocks](std::uint64_t declaredBudgetBytes) {
            const std::uint64_t start = MonotonicClock::nowNanoseconds();
            HarnessTelemetry sample = HarnessTelemetry::sample(declaredBudgetBytes);
            if (clocks->decoding) {
                clocks->telemetryNanoseconds += MonotonicClock::nowNanoseconds() - start;
                ++clocks->telemetryCalls;
            }
            return sample;
        };
        runnerOptions.footprintProbe = [clocks, probe = RunBudgetSentry::processFootprintProbe()] {
            const std::uint64_t start = MonotonicClock::nowNanoseconds();
            auto footprint = probe();
            if (clocks->decoding) {
                clocks->budgetCheckNanoseconds += MonotonicClock::nowNanoseconds() - start;
                ++clocks->budgetCheckCalls;
            }
            return footprint;
        };
        DeepSeekV41DecodeRunner runner(DeepSeekV41RunnerScale::stated(0, options.decodeTokens + 1),
                                       generatedFactory(folder), runnerOptions);

        if (options.childRun) {
            const RunFigures figures = runOnce(runner, request, *clocks, false);
            std::cout << encodeFigures(figures).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            return figures.failure.empty() ? 0 : 1;
        }

        // The reset is tried once up front: when it is refused, every run is made in a child.
        const bool resetRefused = !resetHighWaterMark();
        const bool inChildren = options.runsInChildren || resetRefused;
        const std::string loadBefore = loadAverage();
        const auto anchorAt = [&](std::int64_t readSize, std::int64_t depth) {
            return tools::uncachedReadAnchor(shape.widestContainer, readSize, depth, AccessPattern::random,
                                             options.anchorSeconds, 7);
        };
        // The anchor proper, over the bound copy's expert containers at the size of the runner's
        // expert reads (the read arena's, as the runner's queue-depth calibration measures them),
        // measured before the runs: its climb is handed to the runner's calibration (same volume,
        // size, engine), so that the runs read at the anchor's best depth (or --queue-depth).
        const std::vector<std::string> boundContainers = measurePreset(folder).expertContainers;
        const DeepSeekV41EffectiveKnobs knobs = DeepSeekV41EffectiveKnobs::resolve(
            request.knobs, DeepSeekV41RunnerScale::stated(0, options.decodeTokens + 1), budget);
        const auto anchorReadBytes = static_cast<std::int64_t>(
            DeepSeekV41Admission::openedHoldings(request.artifact, knobs).readArena.expertReadBytes);
        if (anchorReadBytes <= 0) {
            std::cerr << "v41-decode-bench: the artifact's read arena names no expert read size\n";
            return 1;
        }
        const auto spanAnchorAt = [&](std::optional<std::int64_t> depth, const ModelSpanAnchor* earlier = nullptr) {
            return tools::measureBenchAnchor(boundContainers, anchorReadBytes, depth, options.anchorSeconds, earlier);
        };
        std::vector<ModelSpanAnchor> anchors{spanAnchorAt(options.queueDepth)};
        std::optional<QueueDepthMeasurement> measuredDepth;
        std::vector<std::string> childArguments;
        if (!options.queueDepth) {
            measuredDepth = anchors.front().climb();
            calibration->remember(boundContainers, anchorReadBytes, ReadEngine::ring, *measuredDepth);
            childArguments = {"--queue-depth", std::to_string(measuredDepth->queueDepth)};
        }
        const std::int64_t queueDepth = options.queueDepth.value_or(anchors.front().calibratedQueueDepth);
        // Earlier benches' anchor, a whole tile at queue depth 8, for comparison with their figures.
        const nlohmann::json tileStrideAnchor = anchorAt(static_cast<std::int64_t>(shape.widestTileBytes), 8);
        std::vector<RunFigures> runs;
        bool failed = false;
        for (std::int64_t run = 0; run < options.runs; ++run) {
            RunFigures figures =
                inChildren ? runInChild(argc, argv, childArguments) : runOnce(runner, request, *clocks, options.log);
            if (!figures.failure.empty()) {
                std::cerr << "v41-decode-bench: run " << run + 1 << " failed: " << figures.failure << "\n";
                failed = true;
                break;
            }
            if (figures.decodeTokens < options.decodeTokens) {
                std::cerr << "v41-decode-bench: run " << run + 1 << " decoded " << figures.decodeTokens
                          << " tokens before the end of sentence; try another --prompt-salt\n";
                failed = true;
            }
            if (runs.empty() && figures.queueDepth() <= 0) {
                std::cerr << "v41-decode-bench: run 1 reported no read pipeline figures\n";
                return 1;
            }
            runs.push_back(std::move(figures));
        }
        if (runs.empty()) return 1;
        // The prefill run: its own prompt and budget, in this process.
        std::optional<tools::PrefillRun> prefill;
        PrefillWork work;
        tools::SgemmRate sgemmRate;
        const std::uint64_t prefillBudget = options.prefillBudgetBytes.value_or(budget);
        if (options.prefillIds > 0 && !failed) {
            RunRequest prefillRequest = request;
            prefillRequest.prompt = Prompt::tokenIDs(tools::spreadPromptIds(options.prefillIds, 8, vocabulary));
            prefillRequest.maximumNewTokens = 1;
            prefillRequest.memoryBudgetBytes = prefillBudget;
            try {
                RunSession session = runner.start(prefillRequest);
                prefill = tools::readPrefillRun(session);
                work = prefillWork(folder, options.prefillIds);
                sgemmRate = tools::measureSgemmRate(
                    tools::rowsPerRoutedExpert(options.prefillIds, work.expertsPerToken, work.experts), work.expertRows,
                    work.expertInputs, 5);
            } catch (const std::exception& error) {
                std::cerr << "v41-decode-bench: the prefill run failed: " << error.what() << "\n";
                failed = true;
            }
        }
        // At the first measurement's best depth: the bench reports the one depth its runs read at.
        anchors.push_back(spanAnchorAt(queueDepth, &anchors.front()));
        const std::string loadAfter = loadAverage();
        presetChecks["expertsPerTokenAtLeast2xQueueDepth"] = shape.expertsPerToken >= 2 * queueDepth;
        bool presetHolds = true;
        for (const auto& check : presetChecks) presetHolds = presetHolds && check.get<bool>();

        // The stricter anchor: the faster of the measurements after the first run and the last.
        const ModelSpanAnchor anchor = tools::stricterAnchor(anchors);
        const double anchorRate = anchor.bytesPerSecond;
        const double rate = medianOver(runs, [](const RunFigures& r) { return r.bytesPerSecond(); });
        const double ratio = anchorRate > 0 ? rate / anchorRate : 0;
        const double tileStrideRate = tileStrideAnchor.at("mb_per_s").get<double>() * 1e6;
        std::uint64_t highWaterMark = 0, absolutePeak = 0, arrayPeak = 0;
        bool everyReset = true;
        std::set<std::string> digests;
        for (const RunFigures& r : runs) {
            highWaterMark = std::max(highWaterMark, r.highWaterMark);
            absolutePeak = std::max(absolutePeak, r.absolutePeak);
            arrayPeak = std::max(arrayPeak, r.arrayPeak);
            everyReset = everyReset && (r.highWaterMarkReset || r.inChild);
            digests.insert(r.logitsSHA256);
        }
        // The runs' one peak: the whole process's high-water mark, never below the sentry's.
        const std::uint64_t peak = std::max(highWaterMark, absolutePeak);
        const bool withinBudget = peak <= budget && everyReset;
        const auto& policy = DeepSeekV41ProductMemoryBudget::currentPolicy();

        nlohmann::ordered_json report;
        report["benchmark"] = "v41-decode-bench";
        report["cpu"] = tools::cpuName();
        report["logicalCPUs"] = ::sysconf(_SC_NPROCESSORS_ONLN);
        report["loadAverage"] = {{"before", loadBefore}, {"after", loadAfter}};
        report["model"] = {{"artifact", options.reuse ? "reused " + generated.string() : "generated bench preset"},
                           {"artifactBytes", shape.artifactBytes},
                           {"blocks", shape.blocks},
                           {"denseBytesPerTokenFromManifests", shape.densePerTokenBytes},
                           {"expertBytesPerTokenFromManifests", shape.expertPerTokenBytes},
                           {"widestTileBytes", shape.widestTileBytes},
                           {"expertsPerToken", shape.expertsPerToken},
                           {"checks", presetChecks},
                           {"shapeRequired", shapeRequired}};
        const nlohmann::json& firstPipeline = runs.front().readPipeline;
        report["knobs"] = {
            {"scale", options.streaming ? "stated, measuring streaming (no pin plan)"
                                        : "stated, planned as the chat's turn plans it"},
            {"uncachedReads", true},
            {"queueDepth", queueDepth},
            {"queueDepthSource", firstPipeline.value("queueDepthSource", std::string("unknown"))},
            {"queueDepthMeasuredByAnchor",
             measuredDepth ? nlohmann::ordered_json(measuredDepth->queueDepth) : nlohmann::ordered_json("stated")},
            {"anchorReadBytes", anchorReadBytes},
            {"readArena", firstPipeline.value("arena", nlohmann::json())},
            {"readArenaPages", firstPipeline.value("arenaPages", nlohmann::json())}};
        report["promptTokens"] = std::get<Prompt::TokenIDs>(request.prompt.value).ids.size();
        report["decodeTokens"] = options.decodeTokens;
        report["runs"] = options.runs;
        nlohmann::ordered_json ours = tools::decodeRateFigures(runs, rate);
        // The plan's projection beside what the read pipeline counted and the kernel read for the
        // process, per decode token.
        if (const auto planned = runs.front().plannedBytesPerToken) {
            ours["plannedBytesPerToken"] = *planned;
            const double counted = ours["denseBytesPerToken"].get<double>() + ours["expertBytesPerToken"].get<double>();
            ours["countedOverPlanned"] = *planned > 0 ? counted / static_cast<double>(*planned) : 0.0;
        }
        ours["processKernelBytesPerToken"] = medianOver(runs, [](const RunFigures& r) {
            return r.processKernelBytes && r.decodeTokens > 0
                       ? static_cast<double>(*r.processKernelBytes) / static_cast<double>(r.decodeTokens)
                       : 0.0;
        });
        ours.update(nlohmann::ordered_json{
            {"ioWaitShare", medianOver(runs,
                                       [](const RunFigures& r) {
                                           return r.share(std::string(RunPhaseTermName::expertIOWait)) +
                                                  r.share(std::string(RunPhaseTermName::deterministicRead)) +
                                                  r.share(std::string(RunPhaseTermName::outputHeadRead)) +
                                                  r.share(std::string(RunPhaseTermName::engramPageRead));
                                       })},
            {"expertIOWaitShare",
             medianOver(runs,
                        [](const RunFigures& r) { return r.share(std::string(RunPhaseTermName::expertIOWait)); })},
            {"reclaimShare",
             medianOver(runs, [](const RunFigures& r) { return r.share(std::string(RunPhaseTermName::reclaim)); })},
            {"telemetryShare", medianOver(runs, [](const RunFigures& r) { return r.shareOf(r.telemetrySeconds); })},
            {"budgetCheckShare", medianOver(runs, [](const RunFigures& r) { return r.shareOf(r.budgetCheckSeconds); })},
            {"readPath", runs.back().readPath},
            {"logitsIdenticalAcrossRuns", digests.size() == 1}});
        report["ours"] = ours;
        report["decodeTimeShares"] = tools::medianTermShares(runs);
        // The shares from the read pipeline's counters over the decode passes.
        nlohmann::ordered_json pipelineShares = nlohmann::ordered_json::object();
        for (const char* name : {"deviceBusy", "overlap", "expertReadWait", "denseReadWait", "expertCompute",
                                 "denseCompute", "overhead"}) {
            pipelineShares[name] = medianOver(runs, [&](const RunFigures& r) { return r.pipelineShare(name); });
        }
        const double busyRate =
            medianOver(runs, [](const RunFigures& r) { return r.pipelineShare("bytesPerBusySecond"); });
        pipelineShares["bytesPerBusySecond"] = busyRate;
        pipelineShares["busyRateOverAnchor"] = anchorRate > 0 ? busyRate / anchorRate : 0;
        pipelineShares["meanReadBytes"] =
            medianOver(runs, [](const RunFigures& r) { return static_cast<double>(r.meanReadBytes()); });
        report["readPipelineShares"] = pipelineShares;
        report["anchor"] = tools::modelSpanAnchorReport(anchors);
        // The decode's rate over the older anchor (one file at the run's depth), a second figure only.
        report["ratioToOneFileAnchor"] = anchor.oneFileBytesPerSecond > 0 ? rate / anchor.oneFileBytesPerSecond : 0;
        // What the device did during each decode: the pipeline's counters beside the kernel's.
        std::vector<nlohmann::ordered_json> deviceChecks;
        for (const RunFigures& r : runs) {
            if (r.deviceCheck.is_object()) deviceChecks.push_back(r.deviceCheck);
        }
        report["device"] = {{"medians", tools::deviceCrossCheckMedians(deviceChecks)},
                            {"calibratedQueueDepth", queueDepth},
                            {"perRun", deviceChecks}};
        report["anchorAtTileStride"] = {{"bytesPerSecond", tileStrideRate},
                                        {"readSizeBytes", tileStrideAnchor.at("read_bytes")},
                                        {"queueDepth", 8},
                                        {"route", tileStrideAnchor.at("route")},
                                        {"ratio", tileStrideRate > 0 ? rate / tileStrideRate : 0}};
        report["ratio"] = ratio;
        report["ratioTarget"] = ratioTarget;
        report["ratioTargetMet"] = ratio >= ratioTarget;
        if (prefill) {
            report["prefill"] = tools::prefillBoundReport(options.prefillIds, prefill->seconds, prefill->bytesRead,
                                                          anchorRate, work.multiplyAdds, sgemmRate);
            report["prefill"]["budgetBytes"] = prefillBudget;
            tools::addPrefillOutcome(report["prefill"], *prefill);
        }
        report["transient"] = {{"oursArrayPeakBytes", arrayPeak},
                               {"policyTransientExecutionBytes", policy.transientExecutionBytes}};
        report["plan"] = runs.front().planLine;
        report["memory"] = {{"budgetBytes", budget},
                            {"peakBytes", peak},
                            {"peakSource", "VmHWM"},
                            {"peakMeasure", inChildren ? "each run in a child process (its whole life)"
                                                       : "VmHWM reset with clear_refs before each run"},
                            {"clearRefsRefused", resetRefused},
                            {"withinBudget", withinBudget}};
        nlohmann::ordered_json perRun = nlohmann::ordered_json::array();
        for (const RunFigures& r : runs) {
            perRun.push_back({{"decodeTokens", r.decodeTokens},
                              {"decodeSeconds", r.decodeSeconds},
                              {"decodeBytesPerSecond", r.bytesPerSecond()},
                              {"denseBytes", r.denseBytes},
                              {"expertBytes", r.expertBytes},
                              {"peakBytes", std::max(r.highWaterMark, r.absolutePeak)},
                              {"entryFootprintBytes", r.entryFootprint},
                              {"logitsSHA256", r.logitsSHA256},
                              {"readPath", r.readPath},
                              {"queueDepth", r.queueDepth()},
                              {"meanReadBytes", r.meanReadBytes()},
                              {"deviceBusyShare", r.pipelineShare("deviceBusy")},
                              {"overlapShare", r.pipelineShare("overlap")},
                              {"inChild", r.inChild}});
        }
        report["perRun"] = perRun;
        // Per decode token, what the one-token step did (each run's medians, then their median).
        std::vector<OneTokenStepFigures> steps;
        for (const RunFigures& r : runs) {
            if (auto step = parseOneTokenStepLine(r.stepLine)) steps.push_back(std::move(*step));
        }
        if (!steps.empty()) {
            std::vector<StepTokenCounts> medians;
            for (const OneTokenStepFigures& step : steps) medians.push_back(step.medians);
            const StepTokenCounts m = medianStepCounts(medians);
            report["stepPerToken"] = {{"operationsReplayed", m.replayedOperations},
                                      {"stagesReplayed", m.replays},
                                      {"replayMilliseconds", m.replaySeconds * 1e3},
                                      {"graphOperations", m.operations},
                                      {"evaluations", m.evaluations},
                                      {"bufferAllocations", m.bufferAllocations},
                                      {"expertKernelCalls", m.expertKernelCalls},
                                      {"fusedOperations", m.fusedOperations},
                                      {"arena", steps.back().arena}};
        }
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!presetHolds) {
            std::cerr << "v41-decode-bench: the artifact does not have the bench preset's shape"
                      << (shapeRequired ? "\n" : " (not required for a budget run as the chat runs it)\n");
        }
        if (!withinBudget) std::cerr << "v41-decode-bench: the peak passed the budget\n";
        return failed || !withinBudget || (shapeRequired && !presetHolds) ? 1 : 0;
    } catch (const std::exception& error) {
        std::cerr << "v41-decode-bench: " << error.what() << "\n";
        return 1;
    }
}
