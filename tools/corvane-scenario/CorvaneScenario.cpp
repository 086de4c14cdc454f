// Runs one benchmark scenario headless under the harness controller and prints a JSON summary: the
// outcome, the headline and lines, the result files written into the working folder, and for the
// K3 decode scenario the cost of its per-layer observer beside the layer time.
//
// corvane-scenario --scenario ID --working DIR [options]
//   environment   [--expects-increased-memory-limit]
//   k3-decode     --artifact DIR [--config-from DIR] [--prompt ID,ID,...] [--decode-steps N] [--budget BYTES]
//                 [--read-ahead N] [--deterministic-read-ahead N] [--reserve BYTES] [--logit-chunk-rows N]
//   k3-probe      --artifact DIR [--config-from DIR] [--budget BYTES] [--materialise]
//   read-benchmark --directory DIR [--shapes sequential,whole-expert] [--seconds S] [--depth N] [--load]
// --config-from names a checkpoint folder whose config.json replaces the library's K3 configuration.
#include <charconv>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "scenarios/environment/EnvironmentScenario.hpp"
#include "scenarios/harness/HarnessController.hpp"
#include "scenarios/k3/K3DecodeScenario.hpp"
#include "scenarios/k3/K3ProbeScenario.hpp"
#include "scenarios/reads/ReadBenchmarkScenario.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tools/support/HelpOption.hpp"

using namespace corvane;

namespace {

// Printed on stdout for the help option and on stderr after a problem, so both paths share one
// text.
constexpr const char* usageText =
    "usage: corvane-scenario --scenario environment|k3-decode|k3-probe|read-benchmark --working DIR "
    "[options]\n";

// Ends the process with status 2, which keeps a bad command line apart from a failed run (1).
// Being noreturn, it lets callers use the parsed value straight after the check without an else
// branch.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "corvane-scenario: " << problem << "\n" << usageText;
    std::exit(2);
}

// Options that stand alone. The parser in runHost takes the next argument as the value of any key
// not listed here, so a new switch has to be added or it swallows the option after it.
const std::set<std::string> flags{"--expects-increased-memory-limit", "--materialise", "--load"};

// Accepts digits only, over the whole text: "12x" stops at the x and fails the end check, "-3"
// parses but fails the sign check, and empty text or a number beyond 64 bits comes back with an
// error code. Each of these exits through usage.
std::int64_t wholeNumber(const std::string& text, const std::string& what) {
    std::int64_t value = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    if (read.ec != std::errc() || read.ptr != text.data() + text.size() || value < 0) {
        usage(what + " must be a whole number, not '" + text + "'");
    }
    return value;
}

// Splits on commas and keeps the order. For "7,42" the first comma is at 1, giving 7, and the next
// search finds none, so the end (4) is used, giving 42; start then becomes 5 and the loop stops.
// Empty text or a trailing comma yields an empty item, which wholeNumber refuses.
std::vector<std::int64_t> idList(const std::string& text) {
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        ids.push_back(wholeNumber(text.substr(start, comma - start), "a prompt id"));
        start = comma + 1;
    }
    return ids;
}

// Seconds of one replay of what an observer does per layer beside the model's work: the
// telemetry sample, the array library's memory queries and one progress report to the controller.
double observerReplaySeconds(const ScenarioContext& context) {
    // One replay is too short to time well alone, so the total is divided by the rounds: 0.1 s for
    // 200 rounds is 0.0005 s each.
    constexpr int rounds = 200;
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    for (int i = 0; i < rounds; ++i) {
        ScenarioProgress progress;
        progress.telemetry = HarnessTelemetry::sample(0);
        // The sum has no meaning as bytes read; it puts the results of the three memory queries to
        // use.
        progress.bytesRead = tensor::get_active_memory() + tensor::get_cache_memory() + tensor::get_peak_memory();
        context.report(progress);
    }
    return MonotonicClock::secondsSince(start) / rounds;
}

}  // namespace

// Reads the options, builds the scenario, runs it on the executor and prints the summary. Option
// checks come before the executor exists, so a usage exit never interrupts a run. Only the JSON
// goes to stdout; log lines and errors go to stderr.
int runHost(int argc, char** argv) {
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (flags.contains(key)) {
            // Only the presence of a switch is tested later, so the stored text does not matter.
            values[key] = "1";
            continue;
        }
        if (i + 1 >= argc) usage("missing value for " + key);
        // Steps past the value so that the loop does not read it as a key. A repeated option keeps
        // its last value.
        values[key] = argv[++i];
    }
    const auto value = [&](const std::string& key) -> std::optional<std::string> {
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
    const auto required = [&](const std::string& key) {
        const auto found = value(key);
        if (!found) usage(key + " is required for this scenario");
        return *found;
    };
    const std::string id = required("--scenario");
    const std::filesystem::path working = required("--working");
    std::filesystem::create_directories(working);
    // 16 GiB, or 17179869184 bytes, unless --budget is given. The first factor is 64 bits wide
    // because the product would overflow an int.
    std::uint64_t budget = std::uint64_t{16} * 1024 * 1024 * 1024;
    try {
        if (const auto text = value("--budget")) budget = ByteSize::parse(*text);
    } catch (const std::exception& error) {
        // Turning the parse error into a usage exit gives status 2; left to main's handler it
        // would give 1.
        usage(std::string("--budget: ") + error.what());
    }

    // Stays empty without --config-from. The probe scenario receives it even then, while the
    // decode branch replaces its standard loader only when this one is set.
    std::function<TinyK3Config()> loadConfig;
    if (const auto folder = value("--config-from")) {
        loadConfig = [folder = *folder] { return TinyK3Config::fromDirectory(folder); };
    }

    std::shared_ptr<HarnessScenario> scenario;
    if (id == "environment") {
        scenario = std::make_shared<EnvironmentScenario>(value("--expects-increased-memory-limit").has_value());
    } else if (id == "k3-decode") {
        // Starts from the flagship settings, so an option that is not given leaves the flagship
        // value in place.
        K3DecodeSettings settings = K3DecodeScenario::flagship().settings();
        const std::filesystem::path artifact = required("--artifact");
        settings.resolveArtifact = [artifact] { return artifact; };
        if (const auto prompt = value("--prompt")) settings.promptTokenIds = idList(*prompt);
        if (const auto steps = value("--decode-steps")) settings.decodeSteps = wholeNumber(*steps, "--decode-steps");
        if (const auto depth = value("--read-ahead")) settings.readAhead = wholeNumber(*depth, "--read-ahead");
        if (const auto depth = value("--deterministic-read-ahead")) {
            settings.deterministicReadAhead = wholeNumber(*depth, "--deterministic-read-ahead");
        }
        if (const auto reserve = value("--reserve")) {
            try {
                settings.readAheadReserveBytes = ByteSize::parse(*reserve);
            } catch (const std::exception& error) {
                usage(std::string("--reserve: ") + error.what());
            }
        }
        if (const auto rows = value("--logit-chunk-rows")) {
            settings.logitChunkRows = wholeNumber(*rows, "--logit-chunk-rows");
        }
        settings.declaredBudgetBytes = budget;
        K3DecodeServices services = K3DecodeServices::standard();
        if (loadConfig) services.loadConfig = loadConfig;
        scenario = std::make_shared<K3DecodeScenario>(settings, services);
    } else if (id == "k3-probe") {
        const std::filesystem::path artifact = required("--artifact");
        scenario =
            std::make_shared<K3ProbeScenario>([artifact] { return artifact; }, budget,
                                              value("--materialise").has_value(), std::function<void()>(), loadConfig);
    } else if (id == "read-benchmark") {
        ReadBenchmarkScenario::Settings settings;
        // Has to match the --scenario text, because the summary looks the result up under that
        // text.
        settings.id = "read-benchmark";
        settings.title = "Read shapes";
        settings.summary = "Sequential and whole-expert reads, uncached, on the largest files of a folder.";
        const std::filesystem::path directory = required("--directory");
        settings.resolveDirectory = [directory] { return directory; };
        const std::string shapes = value("--shapes").value_or("sequential,whole-expert");
        std::size_t start = 0;
        // Same splitting as in idList: the end of the text counts as a last comma, and an item
        // that names no shape ends in usage.
        while (start <= shapes.size()) {
            const std::size_t comma = std::min(shapes.find(',', start), shapes.size());
            const auto shape = ReadBenchmarkScenario::shapeFromText(shapes.substr(start, comma - start));
            if (!shape) usage("unknown shape '" + shapes.substr(start, comma - start) + "'");
            settings.shapes.push_back(*shape);
            start = comma + 1;
        }
        settings.secondsPerShape = 10;
        if (const auto seconds = value("--seconds")) {
            const auto read =
                std::from_chars(seconds->data(), seconds->data() + seconds->size(), settings.secondsPerShape);
            // A failed parse leaves the default of 10 in place, so the error code must be checked
            // too. The negated comparison also refuses NaN, for which "<= 0" would be false.
            if (read.ec != std::errc() || read.ptr != seconds->data() + seconds->size() ||
                !(settings.secondsPerShape > 0)) {
                usage("--seconds must be a positive number, not '" + *seconds + "'");
            }
        }
        settings.queueDepth = value("--depth") ? wholeNumber(*value("--depth"), "--depth") : 4;
        settings.concurrentMetalLoad = value("--load").has_value();
        scenario = std::make_shared<ReadBenchmarkScenario>(settings);
    } else {
        usage("unknown scenario '" + id + "'");
    }

    // Declared before the controller, so it is destroyed after it. The controller is started and
    // read inside sync blocks on this executor.
    HeadlessMainExecutor main;
    auto services = HarnessController::Services::standard();
    services.echo = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    const auto controller = HarnessController::create(main, working, 100000, services);
    std::promise<HarnessController::Status> finished;
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    main.sync([&] {
        // Set before start and in the same block, so even a run that ends at once finds the
        // callback. A promise can be fulfilled only once, so the callback must fire once per run.
        controller->onRunFinished = [&finished](const HarnessController::Status& status) {
            finished.set_value(status);
        };
        controller->start(scenario, budget);
    });
    // Waits outside the sync block; waiting inside would hold the executor that the controller
    // works on.
    const HarnessController::Status status = finished.get_future().get();
    const double wallSeconds = MonotonicClock::secondsSince(start);

    nlohmann::json summary;
    std::optional<std::string> writeFailure;
    main.sync([&] {
        writeFailure = controller->resultWriteFailure();
        summary["scenario"] = id;
        summary["status"] = status.kind == HarnessController::Status::Kind::finished ? "finished" : "failed";
        summary["message"] = status.text;
        if (writeFailure) summary["resultWriteFailure"] = *writeFailure;
        summary["wallSeconds"] = wallSeconds;
        summary["writtenFiles"] = controller->writtenFiles();
        // A run that failed may have left no result; the summary then has no headline or lines but
        // still carries status and message.
        if (const auto found = controller->results().find(id); found != controller->results().end()) {
            summary["headline"] = found->second.headline;
            summary["lines"] = found->second.lines;
            if (found->second.json) {
                const nlohmann::json document = parseBoundedJSON<nlohmann::json>(*found->second.json);
                // Its callbacks do nothing, so the replay adds no log lines or progress to the
                // finished run.
                ScenarioContext quiet{working, [](const std::string&) {}, [](const ScenarioProgress&) {},
                                      [] { return false; }};
                // The id is tested first, so other scenarios' documents are never asked for
                // layers. The empty test keeps the mean below from dividing by zero.
                if (id == "k3-decode" && !document["layers"].empty()) {
                    double total = 0;
                    for (const auto& layer : document["layers"]) total += layer["seconds"].get<double>();
                    const double layerSeconds = total / static_cast<double>(document["layers"].size());
                    // Measured after the run has ended, so the replay adds nothing to the layer
                    // times it is compared with. With layers of 0.2 and 0.4 s the mean is 0.3 s,
                    // and an observer cost of 0.0003 s gives a ratio of 0.001.
                    const double observer = observerReplaySeconds(quiet);
                    summary["observer"] = {{"what", "per-layer observer"},
                                           {"observerSecondsPerCall", observer},
                                           {"meanLayerSeconds", layerSeconds},
                                           {"ratio", observer / layerSeconds}};
                }
            }
        }
    });
    // The replace handler swaps invalid UTF-8, such as from a path in a message, for the
    // replacement character; the default handler would throw and lose the whole summary.
    std::printf("%s\n", summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    if (writeFailure) {
        // A run whose result is not on disk has not done its job, however it ended.
        std::fprintf(stderr, "corvane-scenario: the result was not saved: %s\n", writeFailure->c_str());
        return 1;
    }
    return status.kind == HarnessController::Status::Kind::finished ? 0 : 1;
}

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    // Exceptions from setup or from building the summary become status 1, the same as a failed
    // run.
    try {
        return runHost(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-scenario: %s\n", error.what());
        return 1;
    }
}
