// qwen4-decode-bench: how close the Qwen4 runner's decode gets to the disk. It reads a Qwen4
// container of the generator's decode-bench preset (written by `qwen4-tiny-generate --preset
// decode-bench` in a child process into the work folder after a free-space check, or an earlier
// one given with --reuse, kept read-only), checks the preset's shape (at least 4 GiB, routed-expert
// bytes per token at least ten times the rest, expert tiles of at least 256 KiB, at least twice as
// many experts per token as the expert pool's 4 workers, a small vocabulary), and admits it by its
// own digests under a local publication (every file hashed as it stands: a local check).
//
// Then it runs the Qwen4 runner with uncached reads, a budget and a stated policy (both printed, with
// the plan the ladder makes of them, the plan the runner runs) over the generator's probe prompt
// and 32 or more decode tokens, several times. The figure is (dense + expert bytes read per decode
// token) over the decode seconds per token, beside the model-span anchor: the storage benchmark's
// uncached random-read rate over every expert tile file at the tile stride and the device's best
// depth (the runs read at the best depth of the measurement before them, which the runner's
// calibration is handed), with the rate at the run's queue depth and the older one-file anchor
// beside it, measured in the
// same run before and after the runs (the faster counts); target at least 0.8 of it. Beside the
// pipeline's mean reads at the device and rate while busy, the kernel's own counters of the device
// (/proc/diskstats) over each decode. The run's read pipeline gives the
// shares of the decode as every decode bench prints them (runners/telemetry ReadComputeShares over
// the run's pass summaries): device busy, reads under compute (overlap), and the split of a token
// into expert read wait, dense read wait, expert compute, dense compute and overhead, with the
// pipeline's rate while reading over the anchor. Memory is checked, not assumed: "5" is written to
// /proc/self/clear_refs before each run, and the run's peak (the process's kernel high-water mark,
// VmHWM, as it stands, never below the peak the runner reports) must stay within the budget, else
// the exit status is 1. Also printed: tokens per
// second, planned against measured bytes per token, the share of decode time the model waited for
// its readers (weight stream, expert tiles, head windows; from the model's timed profile), and the
// share the per-token checks and telemetry took.
//
//   qwen4-decode-bench [--dir DIR | --reuse DIR] [--runs N] [--decode-tokens N] [--budget SIZE]
//                      [--measure-streaming] [--anchor-seconds S] [--no-profile] [--queue-depth N]
//                      [--prefill-ids N]
//
// Measuring streaming (the default: an eighth of the container; or --measure-streaming beside
// --budget), the budget is at most a quarter of the container. Given --budget alone, any budget the
// ladder admits is planned and run, above the container too.
// --queue-depth states the run's read queue depth (and the anchor's) instead of measuring it.
// One more run prefills a prompt of --prefill-ids ids (1,024 by default, 0 skips it) under the same
// budget and policy, beside its bound (tools/support/PrefillBound.hpp): the prompt's weight
// multiply-adds from the manifest's tensors (every matrix once a position, the routed experts' k of
// E, the output head once) over OpenBLAS sgemm at a routed expert's shape and the rows a prompt
// sends to one expert, measured in the same run, and its bytes read over the storage rate.
//
// Prints one JSON document.
#include <malloc.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/identity/ModelIdentity.hpp"
#include "experts/step/StepTokenText.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/run/Qwen4PlanRefusal.hpp"
#include "qwen4/run/Qwen4RunTurnReporter.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "qwen4/terminal-chat/Qwen4RunnerChatEngine.hpp"
#include "runners/peak/RunPeak.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"
#include "tools/support/BenchHoldings.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/DeviceCrossCheck.hpp"
#include "tools/support/DropPageCache.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/ModelSpanAnchorReport.hpp"
#include "tools/support/PositiveInteger.hpp"
#include "tools/support/PrefillBound.hpp"
#include "tools/support/PrefillRun.hpp"
#include "tools/support/SgemmAnchor.hpp"
#include "tools/support/StreamingBudget.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/testing/VerifiedTree.hpp"

extern char** environ;

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr double ratioTarget = 0.8;
constexpr std::uint64_t presetMinimumBytes = 4ull << 30;
constexpr std::uint64_t minimumTileBytes = 256ull << 10;
constexpr std::int64_t poolWorkers = 4;
constexpr std::int64_t smallVocabularyLimit = 16384;
constexpr std::uint64_t generatorSeed = 1;
const FileReadCap documentCap{"bench document", 256ull << 20};
const std::string publicationRepository = "corvane-local/qwen4-bench";
const std::string publicationRevision = "0000000000000000000000000000000000000001";

struct Options {
    std::optional<fs::path> reuse;
    fs::path directory = "/var/tmp/corvane-qwen4-decode-bench";
    std::int64_t runs = 3;
    std::int64_t decodeTokens = 32;
    std::optional<std::uint64_t> budgetBytes;
    double anchorSeconds = 5.0;
    std::optional<std::int64_t> queueDepth;
    bool profile = true;
    // The prompt of the prefill measurement, in ids (0: none).
    std::int64_t prefillIds = 1024;
    // A budget of at most a quarter of the container, so that the run streams its weights.
    bool measureStreaming = false;
    bool streams() const { return measureStreaming || !budgetBytes; }
};

void printUsage(std::ostream& out) {
    out << "usage: qwen4-decode-bench [--dir DIR | --reuse DIR] [--runs N] [--decode-tokens N]\n"
        << "       [--budget SIZE] [--measure-streaming] [--anchor-seconds S] [--no-profile] [--queue-depth N]\n"
        << "       [--prefill-ids N]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "qwen4-decode-bench: " << problem << "\n";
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
        if (option == "--reuse") {
            options.reuse = fs::path(value());
        } else if (option == "--dir") {
            options.directory = value();
        } else if (option == "--runs") {
            options.runs = tools::parsePositive(value(), "--runs", usage);
        } else if (option == "--decode-tokens") {
            options.decodeTokens = tools::parsePositive(value(), "--decode-tokens", usage);
            if (options.decodeTokens < 32) usage("--decode-tokens must be at least 32");
        } else if (option == "--budget") {
            const std::string text = value();
            try {
                options.budgetBytes = ByteSize::parse(text);
            } catch (const std::exception& error) {
                usage("--budget: " + std::string(error.what()));
            }
        } else if (option == "--anchor-seconds") {
            options.anchorSeconds = static_cast<double>(tools::parsePositive(value(), "--anchor-seconds", usage));
        } else if (option == "--queue-depth") {
            options.queueDepth = tools::parsePositive(value(), "--queue-depth", usage);
        } else if (option == "--prefill-ids") {
            options.prefillIds = tools::parsePrefillIds(value(), usage);
        } else if (option == "--measure-streaming") {
            options.measureStreaming = true;
        } else if (option == "--no-profile") {
            options.profile = false;
        } else {
            usage("unknown option '" + option + "'");
        }
    }
    return options;
}

std::string fileText(const fs::path& path) { return readWholeFile(path.string(), documentCap); }

std::uint64_t freeBytes(const fs::path& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) throw std::runtime_error("cannot inspect " + folder.string());
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

// ---- the container --------------------------------------------------------------------------

// Runs the generator next to this program in a child process, writing the bench preset into
// `<folder>.partial`, then renames that to `folder`: a folder of that name is always complete.
void generateInChild(const fs::path& folder) {
    const fs::path generator = fs::read_symlink("/proc/self/exe").parent_path() / "qwen4-tiny-generate";
    const fs::path partial = folder.string() + ".partial";
    fs::remove_all(partial);
    std::vector<std::string> arguments{generator.string(),
                                       "--seed",
                                       std::to_string(generatorSeed),
                                       "--preset",
                                       "decode-bench",
                                       "--format",
                                       "container",
                                       "--tensors",
                                       "model",
                                       "--out",
                                       partial.string()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::cerr << "qwen4-decode-bench: writing the bench preset into " << folder.string() << "\n";
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, generator.c_str(), nullptr, nullptr, argv.data(), environ);
        error != 0) {
        throw std::runtime_error("cannot start " + generator.string() + ": " + std::strerror(error));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waiting for the generator failed");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(generator.string() + " did not finish the bench preset");
    }
    fs::rename(partial, folder);
}

struct PresetShape {
    std::uint64_t containerBytes = 0;
    std::uint64_t expertBytesPerToken = 0;  // experts per token of every layer's three tile files
    std::uint64_t restBytesPerToken = 0;    // layer dense, final mixer, output head, one embedding row
    std::int64_t widestTileBytes = 0;
    fs::path widestTileFile;
    std::vector<std::string> expertTileFiles;  // every layer's tile files: the span the decode reads
    std::int64_t expertsPerToken = 0;
    std::int64_t vocabulary = 0;
    std::vector<std::int64_t> probePrompt;
};

// The plan a run's runner made: the ladder priced with the process's holdings at the run's entry
// and the allowance its plan line states ("... with the process's N B resident at entry and A B
// process allowance; ..."), as the run engine prices them; none without such a line.
std::optional<Qwen4MemoryPlan> planRunnerRan(Qwen4DialLadder ladder, const std::string& planLine, std::uint64_t budget,
                                             std::int64_t reach, std::int64_t fed) {
    unsigned long long resident = 0;
    unsigned long long allowance = 0;
    const std::size_t at = planLine.find(" with the process's ");
    if (at == std::string::npos ||
        std::sscanf(planLine.c_str() + at, " with the process's %llu B resident at entry and %llu B process allowance",
                    &resident, &allowance) != 2) {
        return std::nullopt;
    }
    ladder.residentAtEntryBytes = resident;
    ladder.processAllowanceBytes = allowance;
    return ladder.plan(budget, reach, fed);
}

// Why the Qwen4 model cannot run the container at `folder`: the rule of its attention geometry the
// configuration breaks; none when it holds. The chat refuses such a container at its first run.
std::optional<std::string> attentionGeometryRefusal(const fs::path& folder) {
    const Qwen4Config config = Qwen4Config::load(fileText(folder / "config.json"));
    try {
        (void)Qwen4SparseAttentionGeometry::of(config, Qwen4SparseAttentionNormConvention::offsetOne,
                                               Qwen4SparseAttentionTieRule::lowerGroupIndex);
    } catch (const Qwen4SparseAttentionError& error) {
        return folder.string() + " is not a container the Qwen4 model runs: " + error.what() +
               " (a container written without --tensors model holds placeholder tensors of such a geometry)";
    }
    return std::nullopt;
}

PresetShape measurePreset(const fs::path& folder) {
    PresetShape shape;
    const Qwen4Config config = Qwen4Config::load(fileText(folder / "config.json"));
    const auto manifest = parseBoundedJSON<nlohmann::json>(fileText(folder / "manifest.json"));
    shape.expertsPerToken = config.expertsPerToken;
    shape.vocabulary = config.vocabularySize;
    std::uint64_t widestFileBytes = 0;
    for (const auto& [path, file] : manifest.at("files").items()) {
        const auto bytes = file.at("bytes").get<std::uint64_t>();
        shape.containerBytes += bytes;
        const std::string unit = file.at("unit").get<std::string>();
        if (file.at("kind") != "tiles" || unit.rfind("layer", 0) != 0) continue;
        const auto stride = file.at("tile_stride").get<std::int64_t>();
        shape.expertBytesPerToken +=
            static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(shape.expertsPerToken);
        shape.widestTileBytes = std::max(shape.widestTileBytes, stride);
        shape.expertTileFiles.push_back((folder / path).string());
        if (bytes > widestFileBytes) {
            widestFileBytes = bytes;
            shape.widestTileFile = folder / path;
        }
    }
    const auto& census = manifest.at("census");
    const auto familyBytes = [&](const std::string& family) {
        return census.contains(family) ? census.at(family).at("bytes").get<std::uint64_t>() : 0;
    };
    shape.restBytesPerToken = familyBytes("layer_dense") + familyBytes("final_mixer") + familyBytes("head");
    if (config.vocabularySize > 0) {
        shape.restBytesPerToken += familyBytes("embedding") / static_cast<std::uint64_t>(config.vocabularySize);
    }
    shape.probePrompt = parseBoundedJSON<nlohmann::json>(fileText(folder / "generator.json"))
                            .at("probe_prompt")
                            .get<std::vector<std::int64_t>>();
    return shape;
}

// Multiply-adds of the weight products of a prefill of `positions` ids, from the manifest's
// tensors (attention scores, the recurrences and the other per-position arithmetic aside): every
// matrix once a position (quantized weights pack 32 / bits codes in a word), k of the E routed
// experts' projections, the output head once, the embedding not at all; and a routed expert
// projection's shape (rows, inputs) for the sgemm anchor.
struct PrefillWork {
    double multiplyAdds = 0;
    std::int64_t expertRows = 0;
    std::int64_t expertInputs = 0;
};

PrefillWork prefillWork(const fs::path& folder, const Qwen4Config& config, std::int64_t positions) {
    PrefillWork work;
    const auto manifest = parseBoundedJSON<nlohmann::json>(fileText(folder / "manifest.json"));
    double perPosition = 0;
    double head = 0;
    for (const auto& [name, tensor] : manifest.at("tensors").items()) {
        const auto& shape = tensor.at("shape");
        if (!name.ends_with(".weight") || shape.size() != 2) continue;
        const std::string family = tensor.value("family", std::string());
        if (family == "embedding") continue;
        const auto rows = shape[0].get<std::int64_t>();
        std::int64_t inputs = shape[1].get<std::int64_t>();
        if (tensor.contains("quant"))
            inputs = inputs * 32 / std::max<std::int64_t>(1, tensor.at("quant").at("bits").get<std::int64_t>());
        const double elements = static_cast<double>(rows) * static_cast<double>(inputs);
        if (family == "routed_expert" && config.routedExpertCount > 0) {
            perPosition +=
                elements * static_cast<double>(config.expertsPerToken) / static_cast<double>(config.routedExpertCount);
            work.expertRows = rows / config.routedExpertCount;
            work.expertInputs = inputs;
        } else if (family == "head") {
            head += elements;
        } else {
            perPosition += elements;
        }
    }
    work.multiplyAdds = static_cast<double>(positions) * perPosition + head;
    return work;
}

// The authority over `folder` under the local publication, every file hashed as it stands.
std::shared_ptr<const ArtifactRuntimeAuthority> authorityOver(const fs::path& folder) {
    const std::string manifest = fileText(folder / "manifest.json");
    const auto index = ArtifactIndexIdentity::containerManifest(manifest);
    if (!index) throw std::runtime_error(folder.string() + "/manifest.json states no admission identity");
    return testing_support::authorityOverTree(folder.parent_path().string(), {folder.filename().string()},
                                              [&](ArtifactVerificationEvidence& evidence) {
                                                  evidence.model = ModelID::qwen4_35bA3b;
                                                  evidence.repository = {publicationRepository, publicationRevision};
                                                  evidence.index = *index;
                                              });
}

// ---- one run --------------------------------------------------------------------------------

std::uint64_t statusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    }
    return 0;
}

bool resetHighWaterMark() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

struct RunFigures {
    std::vector<std::int64_t> ids;
    std::string finishReason;
    std::string planLine;
    std::string readPath;
    std::int64_t decodeTokens = 0;
    double decodeSeconds = 0;
    std::uint64_t denseBytes = 0;
    std::uint64_t expertBytes = 0;
    std::uint64_t entryResident = 0;
    std::uint64_t highWaterMark = 0;
    std::uint64_t chargedPeak = 0;
    bool highWaterMarkReset = false;
    double checkSeconds = 0;
    std::int64_t checkSteps = 0;
    std::optional<nlohmann::json> profile;
    std::optional<nlohmann::json> decodeReads;  // the run's "decode reads: " line
    // The kernel's counters of the artifact's device from the prefill token to the run's end.
    std::optional<BlockDeviceCounters> kernelDecode;
    std::vector<RunPhaseSummary> passes;  // the run's phase summaries
    std::optional<StepTokenCounts> step;  // the run's one-token step medians per decode token
    std::string stepArena;                // and its arena text

    double secondsPerToken() const { return decodeTokens > 0 ? decodeSeconds / static_cast<double>(decodeTokens) : 0; }
    double bytesPerToken() const {
        return decodeTokens > 0 ? static_cast<double>(denseBytes + expertBytes) / static_cast<double>(decodeTokens) : 0;
    }
    double bytesPerSecond() const {
        return decodeSeconds > 0 ? static_cast<double>(denseBytes + expertBytes) / decodeSeconds : 0;
    }
    // The run's one peak: the whole process's high-water mark, and never below what the runner reported.
    std::uint64_t peak() const { return std::max(highWaterMark, chargedPeak); }
    // The per-token checkpoint and telemetry time over the decode time of the same steps.
    double checkShare() const { return decodeSeconds > 0 ? checkSeconds / decodeSeconds : 0; }
    // The shares of the decode, as every decode bench prints them (from the run's pass summaries),
    // with the pipeline's rate while a read was at the device (from its "decode reads: " line).
    std::optional<nlohmann::ordered_json> shares() const {
        const std::optional<ReadComputeShares> computed = readComputeShares(passes);
        if (!computed) return std::nullopt;
        nlohmann::ordered_json out = *computed;
        if (decodeReads && decodeReads->contains("shares")) {
            out["bytesPerBusySecond"] = decodeReads->at("shares").at("bytesPerBusySecond");
        }
        return out;
    }
    // The profile's mean seconds per token spent waiting for the weight stream, the expert tiles and
    // the head windows, over its mean token seconds.
    double readerWaitShare() const {
        if (!profile) return 0;
        const double token = profile->value("meanTokenSeconds", 0.0);
        if (token <= 0) return 0;
        const auto& phases = profile->at("phaseSeconds");
        double wait = 0;
        for (const char* phase : {"layerLoad", "expertWait", "headRead"}) wait += phases.value(phase, 0.0);
        return wait / token;
    }
};

RunFigures runOnce(Qwen4DecodeRunner& runner, const RunRequest& request, const fs::path& folder) {
    RunFigures figures;
    tools::flushAndDropPageCache(folder);
    figures.highWaterMarkReset = resetHighWaterMark();
    figures.entryResident = statusBytes("VmRSS:");
    tools::DeviceCountersWindow device(folder.string());
    RunSession session = runner.start(request);
    std::optional<RunTelemetry> prefillTelemetry;
    std::optional<RunTelemetry> lastTelemetry;
    bool afterToken = false;
    bool afterPrefill = false;
    while (auto event = session.events.next()) {
        if (const auto* token = event->as<RunEvent::Token>()) {
            afterToken = true;
            afterPrefill = token->token.isPrefillToken;
            if (!token->token.isPrefillToken) ++figures.decodeTokens;
        } else if (const auto* telemetry = event->as<RunEvent::Telemetry>()) {
            figures.chargedPeak = std::max(figures.chargedPeak, telemetry->telemetry.peakFootprintBytes);
            if (afterToken) {
                (afterPrefill ? prefillTelemetry : lastTelemetry) = telemetry->telemetry;
                if (afterPrefill) device.begin();
                afterToken = false;
            }
        } else if (const auto* summary = event->as<RunEvent::PhaseSummary>()) {
            figures.passes.push_back(summary->summary);
        } else if (const auto* log = event->as<RunEvent::Log>()) {
            if (log->line.rfind("read path: ", 0) == 0) figures.readPath = log->line.substr(11);
            if (log->line.rfind("plan: ", 0) == 0) figures.planLine = log->line;
            if (const auto step = parseOneTokenStepLine(log->line)) {
                figures.step = step->medians;
                figures.stepArena = step->arena;
            }
        } else if (const auto* finished = event->as<RunEvent::Finished>()) {
            device.end();
            figures.ids = finished->summary.tokenIDs;
            figures.chargedPeak = std::max(figures.chargedPeak, finished->summary.peakFootprintBytes);
            for (const std::string& line : finished->summary.lines) {
                if (line.rfind("decode profile: ", 0) == 0) {
                    figures.profile = parseBoundedJSON<nlohmann::json>(line.substr(16));
                } else if (line.rfind(Qwen4RunLines::decodeReadsPrefix, 0) == 0) {
                    figures.decodeReads = parseBoundedJSON<nlohmann::json>(
                        line.substr(std::string(Qwen4RunLines::decodeReadsPrefix).size()));
                } else if (line.rfind("per-token checks: ", 0) == 0) {
                    std::sscanf(line.c_str(), "per-token checks: %lf s over %" SCNd64 " decode steps",
                                &figures.checkSeconds, &figures.checkSteps);
                } else if (line.rfind("turn ", 0) == 0) {
                    const auto open = line.rfind('(');
                    const auto close = line.rfind(')');
                    if (open != std::string::npos && close > open)
                        figures.finishReason = line.substr(open + 1, close - open - 1);
                }
            }
        }
    }
    figures.highWaterMark = statusBytes("VmHWM:");
    figures.kernelDecode = device.stretch();
    if (prefillTelemetry && lastTelemetry) {
        figures.decodeSeconds = lastTelemetry->elapsed - prefillTelemetry->elapsed;
        const ByteAccounting& first = prefillTelemetry->completedTokenBytes.value_or(ByteAccounting{});
        const ByteAccounting& last = lastTelemetry->completedTokenBytes.value_or(ByteAccounting{});
        figures.denseBytes = last.deterministicBytesRead.value_or(0) - first.deterministicBytesRead.value_or(0);
        figures.expertBytes = last.expertBytesRead.value_or(0) - first.expertBytesRead.value_or(0);
    }
    return figures;
}

double medianOver(const std::vector<RunFigures>& runs, const std::function<double(const RunFigures&)>& figure) {
    std::vector<double> values;
    for (const RunFigures& run : runs) values.push_back(figure(run));
    return tools::median(values);
}

// The median of every share over the runs that have them, and the rate while reading over the anchor.
nlohmann::ordered_json medianShares(const std::vector<RunFigures>& runs, double anchorRate) {
    std::map<std::string, std::vector<double>> values;
    for (const RunFigures& r : runs) {
        const auto shares = r.shares();
        if (!shares) continue;
        for (const auto& [key, value] : shares->items()) {
            if (value.is_number()) values[key].push_back(value.get<double>());
        }
    }
    if (values.empty()) return nullptr;
    nlohmann::ordered_json out;
    for (const char* key : {"deviceBusy", "overlap"}) {
        if (values.contains(key)) out[key] = tools::median(values[key]);
    }
    if (values.contains("bytesPerBusySecond")) {
        const double whileReading = tools::median(values["bytesPerBusySecond"]);
        out["bytesPerBusySecond"] = whileReading;
        out["rateWhileReadingOverAnchor"] = anchorRate > 0 ? whileReading / anchorRate : 0.0;
    }
    nlohmann::ordered_json split;
    for (const char* part : {"expertReadWait", "denseReadWait", "expertCompute", "denseCompute", "overhead"}) {
        if (values.contains(part)) split[part] = tools::median(values[part]);
    }
    out["split"] = split;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    const Options options = parse(argc, argv);
    try {
        fs::path folder;
        if (options.reuse) {
            folder = fs::absolute(*options.reuse).lexically_normal();
            if (folder.filename().empty()) folder = folder.parent_path();
        } else {
            fs::create_directories(options.directory);
            folder = fs::absolute(options.directory / "qwen4").lexically_normal();
            if (!fs::exists(folder / "manifest.json")) {
                const auto preset = qwen4testing::containerPreset(qwen4testing::TinyPreset::decodeBench, {});
                const std::uint64_t needed = qwen4testing::containerBytesBound(preset) + (1ull << 30);
                const std::uint64_t available = freeBytes(options.directory);
                if (available < needed) {
                    std::cerr << "qwen4-decode-bench: " << options.directory.string() << " has "
                              << formatByteCount(available) << " free; the bench container needs about "
                              << formatByteCount(needed) << "\n";
                    return 1;
                }
                generateInChild(folder);
            }
        }
        // A container the model cannot run is refused before it is hashed or measured.
        if (const auto refusal = attentionGeometryRefusal(folder)) {
            std::cerr << "qwen4-decode-bench: " << *refusal << "\n";
            return 1;
        }
        const PresetShape shape = measurePreset(folder);
        const nlohmann::ordered_json presetChecks = {
            {"atLeast4GiB", shape.containerBytes >= presetMinimumBytes},
            {"expertBytesAtLeast10xTheRest", shape.expertBytesPerToken >= 10 * shape.restBytesPerToken},
            {"tilesAtLeast256KiB", shape.widestTileBytes >= static_cast<std::int64_t>(minimumTileBytes)},
            {"expertsPerTokenAtLeast2xWorkers", shape.expertsPerToken >= 2 * poolWorkers},
            {"smallVocabulary", shape.vocabulary <= smallVocabularyLimit}};
        bool presetHolds = true;
        for (const auto& [name, holds] : presetChecks.items()) presetHolds = presetHolds && holds.get<bool>();
        // The shape is what a measurement of streaming needs; a budget run as the chat runs it
        // (--budget alone) runs over any container the chat runs, and says whether the shape holds.
        const bool shapeRequired = options.streams();

        const std::uint64_t budget = options.budgetBytes.value_or(shape.containerBytes / 8);
        if (const auto refusal =
                tools::streamingBudgetRefusal(budget, options.streams(), {shape.containerBytes, 4, "container"})) {
            std::cerr << "qwen4-decode-bench: " << *refusal << "\n";
            return 1;
        }

        // The stated policy: the Mac policy with small stated allowances, ceiling at the budget.
        Qwen4MemoryPolicy policy = Qwen4MemoryPolicy::mac(budget);
        policy.transientExecutionBytes = 64ull << 20;
        policy.mlxCacheBytes = 32ull << 20;

        std::cerr << "qwen4-decode-bench: hashing " << folder.string() << " for its local admission\n";
        const auto authority = authorityOver(folder);
        const ArtifactVerificationEvidence& evidence = authority->evidence();
        if (evidence.index.repositories.size() != 1 || !evidence.index.repositories.front().revision ||
            !evidence.index.tokenizer) {
            throw std::runtime_error(folder.string() + "/manifest.json names no single source or rank file");
        }
        Qwen4RunSettings settings;
        settings.policy = policy;
        settings.source = {evidence.index.repositories.front().repoID, *evidence.index.repositories.front().revision};
        settings.publication = evidence.repository;
        settings.stopTokenIDs = Qwen4DecodeRunner::defaultStopTokenIDs();
        settings.rankFile =
            Qwen4TokenizerFileIdentity{evidence.index.tokenizer->bytes, evidence.index.tokenizer->sha256};
        settings.uncachedReads = true;
        settings.profile = options.profile ? Qwen4ProfileMode::timed : Qwen4ProfileMode::off;
        settings.holdings = tools::benchHoldings();

        RunRequest request;
        request.model = ModelID::qwen4_35bA3b;
        request.artifact.root = authority->rootURL();
        request.artifact.runtimeAuthority = authority;
        request.prompt = Prompt::tokenIDs(shape.probePrompt);
        request.memoryBudgetBytes = budget;
        request.maximumNewTokens = options.decodeTokens + 1;

        // The runner's ladder over the same budget and turn, priced as the runner prices it: with what
        // the process holds, read through the runner's own holdings once the heap went back, and what
        // an admission adds to it; a budget no rung fits is refused here in the runner's words. The
        // plan reported is the one each run's runner made with what the process held at its entry
        // (planRunnerRan).
        const auto container = Qwen4Container::load(folder.string());
        Qwen4DialLadder ladder = Qwen4DialLadder::of(*container, policy, settings.residencyCeilingBytes);
        ladder.cacheBoundedByPass = settings.cacheBoundedByPass;
        const auto reach = static_cast<std::int64_t>(shape.probePrompt.size()) + options.decodeTokens;
        const auto fed = static_cast<std::int64_t>(shape.probePrompt.size());
        {
            Qwen4DialLadder priced = ladder;
            ::malloc_trim(0);
            if (const auto held = RunPeakMeter::pricedHoldingsNow(*settings.holdings, {},
                                                                  Qwen4RunnerChatEngine::admissionGrowthBytes)) {
                priced.residentAtEntryBytes = *held;
                priced.processAllowanceBytes = Qwen4MemoryPlan::runProcessAllowanceBytes;
            }
            if (!priced.plan(budget, reach, fed)) {
                throw qwen4NoRungRefusal(priced, Qwen4TurnReach{fed, request.maximumNewTokens, reach}, budget);
            }
        }

        // The queue depth the runner reads at: the best depth of the model-span anchor measured
        // before the runs, handed to the runner's calibration, so that the runs read at the depth
        // the anchor reports (or the stated one, which the anchor then measures beside its best).
        const auto calibration = std::make_shared<QueueDepthCalibration>();
        const auto anchorAt = [&](std::optional<std::int64_t> queueDepth, const ModelSpanAnchor* earlier = nullptr) {
            return tools::measureBenchAnchor(shape.expertTileFiles, shape.widestTileBytes, queueDepth,
                                             options.anchorSeconds, earlier);
        };
        QueueDepthMeasurement depth;
        std::vector<ModelSpanAnchor> anchors;
        if (options.queueDepth) {
            depth.queueDepth = *options.queueDepth;
            depth.readSizeBytes = shape.widestTileBytes;
            depth.engine = "stated";
            settings.readQueueDepth = *options.queueDepth;
            anchors.push_back(anchorAt(depth.queueDepth));
        } else {
            anchors.push_back(anchorAt(std::nullopt));
            depth = anchors.front().climb();
            calibration->remember(shape.expertTileFiles, shape.widestTileBytes, ReadEngine::ring, depth);
        }
        settings.readCalibration = calibration;
        Qwen4DecodeRunner runner(settings);
        std::vector<RunFigures> runs;
        bool failed = false;
        for (std::int64_t run = 0; run < options.runs; ++run) {
            try {
                runs.push_back(runOnce(runner, request, folder));
            } catch (const std::exception& error) {
                std::cerr << "qwen4-decode-bench: run " << run + 1 << " failed: " << error.what() << "\n";
                failed = true;
                break;
            }
        }
        if (runs.empty()) return 1;
        // The prefill run: its own prompt, under the same budget and policy.
        std::optional<tools::PrefillRun> prefill;
        PrefillWork work;
        tools::SgemmRate sgemmRate;
        if (options.prefillIds > 0 && !failed) {
            const Qwen4Config config = Qwen4Config::load(fileText(folder / "config.json"));
            RunRequest prefillRequest = request;
            prefillRequest.prompt =
                Prompt::tokenIDs(tools::spreadPromptIds(options.prefillIds, 3, config.vocabularySize));
            prefillRequest.maximumNewTokens = 1;
            try {
                tools::flushAndDropPageCache(folder);
                RunSession session = runner.start(prefillRequest);
                prefill = tools::readPrefillRun(session);
                work = prefillWork(folder, config, options.prefillIds);
                sgemmRate = tools::measureSgemmRate(
                    tools::rowsPerRoutedExpert(options.prefillIds, config.expertsPerToken, config.routedExpertCount),
                    work.expertRows, work.expertInputs, 5);
            } catch (const std::exception& error) {
                std::cerr << "qwen4-decode-bench: the prefill run failed: " << error.what() << "\n";
                failed = true;
            }
        }
        // At the first measurement's best depth: the bench reports the one depth its runs read at.
        anchors.push_back(anchorAt(depth.queueDepth, &anchors.front()));

        // The stricter anchor: the faster of the measurements before and after the runs.
        const ModelSpanAnchor anchor = tools::stricterAnchor(anchors);
        const double anchorRate = anchor.bytesPerSecond;
        const double rate = medianOver(runs, [](const RunFigures& r) { return r.bytesPerSecond(); });
        const double ratio = anchorRate > 0 ? rate / anchorRate : 0;
        std::uint64_t peak = 0;
        bool everyReset = true;
        bool everyRunLong = true;
        for (const RunFigures& r : runs) {
            peak = std::max(peak, r.peak());
            everyReset = everyReset && r.highWaterMarkReset;
            everyRunLong = everyRunLong && r.decodeTokens >= options.decodeTokens;
        }
        const bool withinBudget = peak <= budget && everyReset;
        const double secondsPerToken = medianOver(runs, [](const RunFigures& r) { return r.secondsPerToken(); });

        nlohmann::ordered_json report;
        report["benchmark"] = "qwen4-decode-bench";
        report["cpu"] = tools::cpuName();
        report["container"] = {{"folder", folder.string()},
                               {"source", options.reuse ? "reused" : "generated bench preset"},
                               {"bytes", shape.containerBytes},
                               {"expertBytesPerTokenFromManifest", shape.expertBytesPerToken},
                               {"restBytesPerTokenFromManifest", shape.restBytesPerToken},
                               {"widestTileBytes", shape.widestTileBytes},
                               {"expertsPerToken", shape.expertsPerToken},
                               {"vocabulary", shape.vocabulary},
                               {"checks", presetChecks},
                               {"shapeRequired", shapeRequired}};
        report["runner"] = {{"uncachedReads", true},
                            {"budgetBytes", budget},
                            {"budgetUse", options.streams() ? "measuring streaming (at most a quarter of the container)"
                                                            : "planned by the ladder"},
                            {"policy", nlohmann::json(policy)},
                            {"profile", options.profile ? "timed" : "off"}};
        // The plan the first run ran, each run's rung (a process that grew between runs may price a
        // later run onto another rung), and the median of the runs' planned reads beside the median
        // of their measured ones.
        const std::optional<Qwen4MemoryPlan> ran = planRunnerRan(ladder, runs.front().planLine, budget, reach, fed);
        report["plan"] = ran ? nlohmann::json(*ran) : nlohmann::json("no plan line: " + runs.front().planLine);
        nlohmann::json rungs = nlohmann::json::array();
        std::vector<double> planned;
        for (const RunFigures& r : runs) {
            const auto plan = planRunnerRan(ladder, r.planLine, budget, reach, fed);
            rungs.push_back(plan ? std::string(rawValue(plan->rung)) : "unknown");
            if (plan) planned.push_back(static_cast<double>(plan->readBytesPerToken));
        }
        const auto plannedBytesPerToken = static_cast<std::uint64_t>(planned.empty() ? 0.0 : tools::median(planned));
        report["runRungs"] = rungs;
        report["promptTokens"] = shape.probePrompt.size();
        report["decodeTokens"] = options.decodeTokens;
        report["runs"] = options.runs;
        report["ours"] = {
            {"decodeBytesPerSecond", rate},
            {"tokensPerSecond", secondsPerToken > 0 ? 1.0 / secondsPerToken : 0.0},
            {"decodeSecondsPerToken", secondsPerToken},
            {"plannedBytesPerToken", plannedBytesPerToken},
            {"measuredBytesPerToken", medianOver(runs, [](const RunFigures& r) { return r.bytesPerToken(); })},
            {"denseBytesPerToken", medianOver(runs,
                                              [](const RunFigures& r) {
                                                  return r.decodeTokens > 0 ? static_cast<double>(r.denseBytes) /
                                                                                  static_cast<double>(r.decodeTokens)
                                                                            : 0.0;
                                              })},
            {"expertBytesPerToken", medianOver(runs,
                                               [](const RunFigures& r) {
                                                   return r.decodeTokens > 0 ? static_cast<double>(r.expertBytes) /
                                                                                   static_cast<double>(r.decodeTokens)
                                                                             : 0.0;
                                               })},
            {"readerWaitShare",
             options.profile ? nlohmann::json(medianOver(runs, [](const RunFigures& r) { return r.readerWaitShare(); }))
                             : nlohmann::json(nullptr)},
            {"shares", medianShares(runs, anchorRate)},
            {"checkpointAndTelemetryShare", medianOver(runs, [](const RunFigures& r) { return r.checkShare(); })},
            {"checkpointAndTelemetryShareBelow1Percent",
             medianOver(runs, [](const RunFigures& r) { return r.checkShare(); }) < 0.01},
            {"readPath", runs.back().readPath}};
        report["anchor"] = tools::modelSpanAnchorReport(anchors);
        report["anchor"]["queueDepthMeasurement"] = depth;
        // The decode's rate over the older anchor (one file at the run's depth), a second figure only.
        report["ratioToOneFileAnchor"] = anchor.oneFileBytesPerSecond > 0 ? rate / anchor.oneFileBytesPerSecond : 0;
        // What the device did during each decode: the pipeline's counters beside the kernel's.
        std::vector<nlohmann::ordered_json> deviceChecks;
        for (const RunFigures& r : runs) {
            const nlohmann::json counters =
                r.decodeReads && r.decodeReads->contains("counters") ? r.decodeReads->at("counters") : nlohmann::json();
            deviceChecks.push_back(
                tools::deviceCrossCheck(counters, r.kernelDecode, "the decode (prefill token to the run's end)"));
        }
        report["device"] = {{"medians", tools::deviceCrossCheckMedians(deviceChecks)},
                            {"calibratedQueueDepth", depth.queueDepth},
                            {"perRun", deviceChecks}};
        std::vector<const RunFigures*> stepped;
        for (const RunFigures& r : runs) {
            if (r.step) stepped.push_back(&r);
        }
        if (!stepped.empty()) {
            // Medians over the runs of each run's median per decode token.
            const auto medianStep = [&](const std::function<double(const StepTokenCounts&)>& field) {
                std::vector<double> values;
                for (const RunFigures* r : stepped) values.push_back(field(*r->step));
                return tools::median(values);
            };
            report["stepPerToken"] = {
                {"operationsReplayed", medianStep([](const auto& c) { return double(c.replayedOperations); })},
                {"stagesReplayed", medianStep([](const auto& c) { return double(c.replays); })},
                {"replayMilliseconds", medianStep([](const auto& c) { return c.replaySeconds * 1e3; })},
                {"graphOperations", medianStep([](const auto& c) { return double(c.operations); })},
                {"evaluations", medianStep([](const auto& c) { return double(c.evaluations); })},
                {"bufferAllocations", medianStep([](const auto& c) { return double(c.bufferAllocations); })},
                {"expertKernelCalls", medianStep([](const auto& c) { return double(c.expertKernelCalls); })},
                {"fusedOperations", medianStep([](const auto& c) { return double(c.fusedOperations); })},
                {"arena", stepped.back()->stepArena}};
        }
        report["ratio"] = ratio;
        report["ratioTarget"] = ratioTarget;
        report["ratioTargetMet"] = ratio >= ratioTarget;
        if (prefill) {
            report["prefill"] = tools::prefillBoundReport(options.prefillIds, prefill->seconds, prefill->bytesRead,
                                                          anchorRate, work.multiplyAdds, sgemmRate);
            report["prefill"]["budgetBytes"] = budget;
            tools::addPrefillOutcome(report["prefill"], *prefill);
        }
        report["memory"] = {{"budgetBytes", budget},
                            {"peakBytes", peak},
                            {"peakSource", "VmHWM"},
                            {"highWaterMarkResetEachRun", everyReset},
                            {"withinBudget", withinBudget}};
        nlohmann::ordered_json perRun = nlohmann::ordered_json::array();
        for (const RunFigures& r : runs) {
            nlohmann::ordered_json entry = {
                {"decodeTokens", r.decodeTokens},
                {"finishReason", r.finishReason},
                {"decodeSeconds", r.decodeSeconds},
                {"decodeBytesPerSecond", r.bytesPerSecond()},
                {"denseBytes", r.denseBytes},
                {"expertBytes", r.expertBytes},
                {"entryResidentBytes", r.entryResident},
                {"peakBytes", r.peak()},
                {"readerWaitShare", r.readerWaitShare()},
                {"shares", r.shares() ? nlohmann::json(*r.shares()) : nlohmann::json(nullptr)},
                {"decodeReads", r.decodeReads ? *r.decodeReads : nlohmann::json(nullptr)},
                {"checkpointAndTelemetrySeconds", r.checkSeconds},
                {"checkpointAndTelemetrySteps", r.checkSteps},
                {"planLine", r.planLine},
                {"readPath", r.readPath},
                {"ids", r.ids}};
            if (r.profile) {
                nlohmann::json profile = *r.profile;
                profile.erase("tokenSeconds");
                entry["profile"] = profile;
            }
            perRun.push_back(entry);
        }
        report["perRun"] = perRun;
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!presetHolds) {
            std::cerr << "qwen4-decode-bench: the container does not have the bench preset's shape"
                      << (shapeRequired ? "\n" : " (not required for a budget run as the chat runs it)\n");
        }
        if (!withinBudget) std::cerr << "qwen4-decode-bench: the peak passed the budget\n";
        if (!everyRunLong) std::cerr << "qwen4-decode-bench: a run stopped before its decode tokens\n";
        return failed || !withinBudget || (shapeRequired && !presetHolds) || !everyRunLong ? 1 : 0;
    } catch (const std::exception& error) {
        std::cerr << "qwen4-decode-bench: " << error.what() << "\n";
        return 1;
    }
}
