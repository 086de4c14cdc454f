// run-controller-bench: what following a run costs the main executor. A recorded stream of a long
// reply (4,096 tokens by default: per token a phase over a 93-layer ladder, the token and a
// telemetry sample with expert and read-ahead figures; a payload-flow sample every 32 tokens) is
// replayed through the run controller with a real trace recorder and the K3 tokenizer's decode of
// the whole reply at every token, and each main-executor item is timed. Beside it, in the same run,
// the K3 decode runner's seconds per decoded token on the "chat" preset of the seeded tiny K3 model
// (generated into --dir unless it is already there), at a stated scale.
// Target: p99 at most 1 ms and at most 5% of that token time.
//
//   run-controller-bench [--dir DIR] [--seed N] [--tokens N] [--k3-tokens N]
//
// Prints one JSON document.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "run-control/controller/RunController.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

using namespace corvane;

// Replays a prepared reply through the run controller and times every piece of work it queues on
// the main executor, then sets the p99 against the decode time per token of a small K3 model. The
// model run comes first, because it supplies both that token time and the vocabulary file used to
// decode the replayed ids. RecordedRunner puts the whole recording into its streams at once, and a
// manually driven executor lets main run and time one item after another. The replay also checks
// the controller's text against a direct decode, and that check decides the exit status.
constexpr std::int64_t ladderCells = 93;
constexpr std::int64_t tokensPerFlowSample = 32;

struct Options {
    std::string directory;
    // Drives both the generated model and the token ids of the replayed reply.
    std::uint64_t seed = 1;
    std::int64_t tokens = 4096;
    // Decode length of the real K3 run only; the replay's length is `tokens`.
    std::int64_t k3Tokens = 16;
};

void printUsage(std::ostream& out) {
    out << "usage: run-controller-bench [--dir DIR] [--seed N] [--tokens N] [--k3-tokens N]\n";
}

// Doubles as the error callback of parsePositive, so a malformed number also ends in status 2.
// Since it never returns, parse can go on to read the value without another check.
[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "run-controller-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    // Steps over option and value together; a last option without its value is refused before
    // argv[i + 1] is read.
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (arg == "--dir") {
            options.directory = value;
        } else if (arg == "--seed") {
            options.seed = static_cast<std::uint64_t>(tools::parsePositive(value, "--seed", usage));
        } else if (arg == "--tokens") {
            options.tokens = tools::parsePositive(value, "--tokens", usage);
        } else if (arg == "--k3-tokens") {
            options.k3Tokens = tools::parsePositive(value, "--k3-tokens", usage);
        } else {
            usage("unknown option " + arg);
        }
    }
    return options;
}

// A runner that plays a recorded run: its events and flow samples are all in the streams when the
// run starts, as a fast runner's would be by the time the main executor looks.
class RecordedRunner : public RunnerFacade {
public:
    RecordedRunner(RunHandleID handle, std::vector<RunEvent> events, std::vector<RunPayloadFlowSample> flow)
        : handle_(handle), events_(std::move(events)), flow_(std::move(flow)) {}

    RunnerCapabilities capabilities() const override {
        return RunnerCapabilities(ModelID{"kimi-k3"}, ArtifactLayout::k3FlagshipLayerStreams, {}, 1, 1 << 20,
                                  std::nullopt, false, false, true, TokenEventGranularity::perPass);
    }
    // Accepts any request: the recording is fixed, and start() does not look at the request
    // either.
    void validate(const RunRequest&) const override {}
    RunSession start(const RunRequest&) override {
        // Unbounded, because the whole recording is yielded before anyone reads. The default reply
        // makes 3 x 4,096 + 2 = 12,290 events, and losing one would change the text or the ending.
        auto [events, eventProducer] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
        auto [flow, flowProducer] =
            AsyncStream<RunPayloadFlowSample>::make(StreamBuffering::newest(payloadFlowBufferLimit));
        // Both streams are filled and then finished before the session is returned, so the
        // consumer meets a complete backlog followed by the end of the stream.
        for (auto& event : events_) eventProducer.yield(event);
        for (auto& sample : flow_) flowProducer.yield(sample);
        eventProducer.finish();
        flowProducer.finish();
        RunSession session{handle_, std::move(events), std::nullopt, [] {}};
        session.payloadFlow.emplace(std::move(flow));
        return session;
    }

private:
    RunHandleID handle_;
    std::vector<RunEvent> events_;
    std::vector<RunPayloadFlowSample> flow_;
};

// Builds one sample as a function of the token index, so that successive samples grow steadily
// like those of a run at 4 tokens per second. Only `at` comes from the clock, and it holds the
// time of building, not of replay.
RunTelemetry recordedTelemetry(std::int64_t token, std::uint64_t budget) {
    RunTelemetry telemetry;
    telemetry.at = std::chrono::system_clock::now();
    telemetry.elapsed = 0.25 * static_cast<double>(token + 1);
    telemetry.phase = "decode " + std::to_string(token);
    telemetry.generationStage = RunGenerationStage::decode;
    telemetry.tokensPerSecond = 4.0;
    const auto read = static_cast<std::uint64_t>(token + 1) * 600'000'000;
    // The last part is formed by subtraction, so both parts add up to the total whatever the
    // division rounds off. Token 1 gives 1,200,000,000 bytes, split into 300,000,000 and
    // 900,000,000.
    telemetry.bytes = ByteAccounting{read, read / 4, read - read / 4};
    telemetry.completedTokenBytes = telemetry.bytes;
    telemetry.prefillBytes = ByteAccounting{600'000'000, 150'000'000, 450'000'000};
    // One interval behind `elapsed`: token 0 has 0.25 s elapsed but no decode time and no decoded
    // tokens.
    telemetry.decodeSeconds = 0.25 * static_cast<double>(token);
    telemetry.decodeTokensCompleted = token;
    telemetry.declaredBudgetBytes = budget;
    telemetry.footprintBytes = budget / 2;
    telemetry.peakFootprintBytes = budget / 2 + 1000;
    telemetry.residentBytes = budget / 3;
    telemetry.thermalState = ThermalStateName::nominal;
    RunExpertTelemetry expert;
    expert.phaseSeconds = 0.2;
    expert.ioWaitSeconds = 0.05;
    expert.bytesRead = read;
    expert.cachePolicy = "lru";
    expert.cacheHits = token * 40;
    expert.cacheMisses = token * 10;
    RunReadAheadTelemetry readAhead;
    readAhead.depth = 1;
    readAhead.stagedBytes = read / 4;
    readAhead.materialisedStagedBytes = read / 4;
    readAhead.nonFreeSlots = 0;
    telemetry.instrumentation = RunInstrumentationTelemetry{expert, readAhead, RunBudgetSentryTelemetry{1, 0, 0}};
    return telemetry;
}

// The recorded reply: ids drawn (seeded) from the vocabulary's mergeable ids.
std::vector<RunEvent> recordedEvents(std::int64_t tokens, std::int64_t mergeable, std::uint64_t seed,
                                     std::uint64_t budget, const RunHandleID& handle, std::vector<std::int64_t>& ids) {
    std::mt19937_64 random(seed);
    // Inclusive at both ends, hence the - 1; `mergeable` must be at least 1.
    std::uniform_int_distribution<std::int64_t> pick(0, mergeable - 1);
    std::vector<RunEvent> events;
    RunAcceptance acceptance;
    acceptance.handle = handle;
    acceptance.declaredBudgetBytes = budget;
    // The stream opens with Accepted, carries Phase, Token and Telemetry for each token in that
    // order, and closes with Finished.
    events.push_back(RunEvent{RunEvent::Accepted{acceptance}});
    for (std::int64_t token = 0; token < tokens; ++token) {
        RunPhase phase;
        phase.name = "decode " + std::to_string(token);
        phase.generationStage = RunGenerationStage::decode;
        // Walks the ladder and starts again at its end: token 100 is at 100 % 93 = 7, a fraction
        // of 7/93.
        phase.fraction = static_cast<double>(token % ladderCells) / static_cast<double>(ladderCells);
        phase.detail = "block " + std::to_string(token % ladderCells) + "/" + std::to_string(ladderCells);
        events.push_back(RunEvent{RunEvent::Phase{phase}});
        TokenEvent event;
        event.index = token;
        event.tokenID = pick(random);
        event.secondsSincePreviousToken = 0.25;
        event.top1Top2Gap = 1.5;
        // Handed back to the caller, which decodes the same ids directly to check the controller's
        // text. The vector must arrive empty, since the summary below takes it as the complete
        // reply.
        ids.push_back(event.tokenID);
        events.push_back(RunEvent{RunEvent::Token{event}});
        events.push_back(RunEvent{RunEvent::Telemetry{recordedTelemetry(token, budget)}});
    }
    RunSummary summary;
    summary.handle = handle;
    summary.tokenIDs = ids;
    summary.wallSeconds = 0.25 * static_cast<double>(tokens);
    // Index `tokens` is one past the last sample, so the final figures report all tokens as
    // decoded: 4,096 of them in 1,024 s by default.
    summary.finalTelemetry = recordedTelemetry(tokens, budget);
    summary.peakFootprintBytes = budget / 2 + 1000;
    summary.budgetRespected = true;
    events.push_back(RunEvent{RunEvent::Finished{summary}});
    return events;
}

std::vector<RunPayloadFlowSample> recordedFlow(std::int64_t tokens) {
    std::vector<RunPayloadFlowSample> flow;
    // Samples fall on tokens 0, 32, 64 and so on, so a partial last stretch still gets one: 4,096
    // tokens give 128 samples, 4,097 give 129.
    for (std::int64_t token = 0; token < tokens; token += tokensPerFlowSample) {
        RunPayloadFlowSample sample;
        sample.sequence = static_cast<std::uint64_t>(flow.size());
        sample.at = std::chrono::system_clock::now();
        sample.intervalSeconds = 0.5;
        sample.deterministicBytes = 300'000'000;
        sample.expertBytes = 900'000'000;
        flow.push_back(sample);
    }
    return flow;
}

// Nearest-rank percentile without interpolation. The input must already be sorted ascending and
// the fraction above 0. For 150 values at 0.99, ceil(148.5) - 1 = 148 picks the 149th value; an
// empty list gives 0.
double percentile(std::vector<double> sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())) - 1);
    return sorted[std::min(index, sorted.size() - 1)];
}

// The K3 runner's decode seconds per token over the chat preset's published artifact.
nlohmann::json k3TokenTime(const k3generator::PublishedTinyK3& model, const std::string& work, std::int64_t tokens) {
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, tokens), K3DecodeRunner::Container::raw);
    RunRequest request;
    request.model = K3DecodeRunner::modelID(K3DecodeRunner::Container::raw);
    request.artifact.root = model.plain->root;
    request.prompt = Prompt::tokenIDs(model.checkpoint.options.probePrompt);
    // 1 TiB, far above what a tiny model needs, so the budget should not shape the timing.
    request.memoryBudgetBytes = std::uint64_t{1} << 40;
    request.maximumNewTokens = tokens;
    request.workingDirectory = work;
    RunSession session = runner.start(request);
    std::optional<RunSummary> summary;
    // Drains the stream to its end, which also keeps the K3 run from overlapping the replay. The
    // summary is copied out because `finished` points into an event that is gone after the
    // iteration.
    while (auto event = session.events.next()) {
        if (const auto* finished = event->as<RunEvent::Finished>()) summary = finished->summary;
    }
    if (!summary) throw std::runtime_error("the K3 run did not finish");
    const auto& telemetry = summary->finalTelemetry;
    const std::int64_t decoded = telemetry.decodeTokensCompleted.value_or(0);
    const double seconds = telemetry.decodeSeconds.value_or(0);
    // Absent figures were turned into 0 above and are refused here, and the negated comparison
    // catches NaN too. The caller relies on this, as it divides by the seconds per token.
    if (decoded < 1 || !(seconds > 0)) throw std::runtime_error("the K3 run reported no decode time");
    return {{"decodeTokens", decoded},
            {"decodeSeconds", seconds},
            {"secondsPerToken", seconds / static_cast<double>(decoded)}};
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    const Options options = parse(argc, argv);
    try {
        std::optional<TemporaryFolder> temporary;
        std::string directory = options.directory;
        if (directory.empty()) {
            // Lives until the end of the try block, so the model, the work folder and the trace
            // remain usable for the whole run.
            temporary.emplace("corvane-run-controller-bench-", "/var/tmp");
            directory = temporary->path();
        }
        std::filesystem::create_directories(directory);
        const auto presetOptions = k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::chat, options.seed);
        // The seed is part of the folder name, so models of different seeds can share one --dir.
        const std::string modelFolder = directory + "/chat-" + std::to_string(options.seed);
        const k3generator::PublishedTinyK3 model = k3generator::generatePublishedTinyK3(
            modelFolder, presetOptions, k3generator::PublishedArtifactKinds::plain);
        std::filesystem::create_directories(directory + "/work");
        const nlohmann::json k3 = k3TokenTime(model, directory + "/work", options.k3Tokens);
        const double tokenSeconds = k3["secondsPerToken"].get<double>();

        // Read from the model folder, so it has to follow the generation above.
        const TikTokenVocabulary vocabulary = TikTokenVocabulary::fromFile(modelFolder + "/tiktoken.model");
        const auto mergeable = static_cast<std::int64_t>(presetOptions.baseTokens.size());
        const std::uint64_t budget = 8'000'000'000;
        const RunHandleID handle = RunHandleID::random();
        std::vector<std::int64_t> ids;
        // Building the runner's events also fills `ids`, which the comparison after the replay
        // needs.
        RecordedRunner runner(handle, recordedEvents(options.tokens, mergeable, options.seed, budget, handle, ids),
                              recordedFlow(options.tokens));

        // Queued work runs only when runOne is called, which is what makes timing single items
        // possible. The executor, the runner and the vocabulary are declared before the controller
        // and so outlive it.
        ManualMainExecutor main;
        auto controller = RunController::create(main);
        const Uuid conversation = Uuid::random();
        const SystemTime startedAt = std::chrono::system_clock::now();
        auto recorder = RunTraceRecorder::make(directory + "/RunTraces", conversation, startedAt, false);
        if (!recorder) throw std::runtime_error("the trace could not be created under " + directory);
        RunController::Start start;
        start.request.model = ModelID{"kimi-k3"};
        start.request.memoryBudgetBytes = budget;
        start.request.maximumNewTokens = options.tokens;
        start.layerCount = ladderCells;
        start.layerStoredBytes = 50'000'000;
        start.layerWidenedBytes = 60'000'000;
        // Holds the vocabulary by reference. Each call decodes the complete list it is given, so
        // the cost of a call grows with the length of the reply.
        start.decodeTokens = [&vocabulary](const std::vector<std::int64_t>& tokenIDs) {
            return vocabulary.decode(tokenIDs);
        };
        start.trace = recorder;
        RunTraceRecorder::Start line;
        line.at = startedAt;
        line.conversation = conversation;
        line.model = "kimi-k3";
        line.declaredBudgetBytes = budget;
        start.startLine = line;

        using Clock = std::chrono::steady_clock;
        const auto startBegan = Clock::now();
        controller->start(runner, std::move(start));
        // Kept as a figure of its own; the percentiles cover only the queued items.
        const double startMicroseconds = std::chrono::duration<double, std::micro>(Clock::now() - startBegan).count();
        std::vector<double> itemMicroseconds;
        // Both conditions are needed: a live run may have nothing queued for a moment, and a
        // finished one may still have items waiting that belong to the measurement.
        while (controller->snapshot().state.isLive() || main.queuedCount() > 0) {
            // Waiting happens before the clock starts, so an idle gap is not charged to an item.
            // 30 s without any work is treated as a stall.
            if (!main.waitForQueued(1, std::chrono::seconds(30))) throw std::runtime_error("the replay stalled");
            const auto began = Clock::now();
            main.runOne();
            itemMicroseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        }
        // Lets the recorder finish its writing before the report names the trace file.
        recorder->waitUntilWritten();
        const bool textMatches = controller->snapshot().generatedText == vocabulary.decode(ids);

        // Sorts a copy, because maxItemIndex in the report needs the items in the order they ran.
        std::vector<double> sorted = itemMicroseconds;
        std::sort(sorted.begin(), sorted.end());
        const double p50 = percentile(sorted, 0.50);
        const double p99 = percentile(sorted, 0.99);
        const double maximum = sorted.empty() ? 0 : sorted.back();
        // Sets the second limit of the target. At 0.02 s per token it is 20,000 us and 5% of it is
        // 1,000 us, equal to the fixed limit; a faster model makes the share the stricter of the
        // two.
        const double tokenMicroseconds = tokenSeconds * 1e6;
        nlohmann::json report{
            {"cpu", tools::cpuName()},
            {"replay",
             {{"tokens", options.tokens},
              {"ladderCells", ladderCells},
              {"mainExecutorItems", itemMicroseconds.size()},
              {"startMicroseconds", startMicroseconds},
              {"p50MicrosecondsPerEvent", p50},
              {"p99MicrosecondsPerEvent", p99},
              {"maxMicrosecondsPerEvent", maximum},
              {"maxItemIndex",
               std::max_element(itemMicroseconds.begin(), itemMicroseconds.end()) - itemMicroseconds.begin()},
              {"state", controller->snapshot().state.is<RunSnapshot::State::Finished>() ? "finished" : "not finished"},
              {"flowSamplesKept", controller->snapshot().flow.size()},
              {"generatedTextMatchesDirectDecode", textMatches},
              {"tracePath", recorder->path()}}},
            {"k3ChatPreset", k3},
            {"ratioP99ToK3TokenTime", p99 / tokenMicroseconds},
            {"targets",
             {{"p99AtMostMicroseconds", 1000},
              {"p99AtMostShareOfTokenTime", 0.05},
              {"met", p99 <= 1000 && p99 <= 0.05 * tokenMicroseconds}}},
        };
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        // Only a text mismatch fails the program here; a missed target shows as "met": false in
        // the report and leaves the status at 0.
        return textMatches ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "run-controller-bench: " << error.what() << "\n";
        return 1;
    }
}
