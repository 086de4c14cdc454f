// The headless download driver: starts a job from a plan file, restores the jobs recorded in a
// state folder, resumes them to their end, or verifies one, printing one JSON line per job. Crash
// points end the process at a named durable step (or once a number of body bytes arrived), so that
// a relaunch can show what survives a kill.
//
//   download-driver start   --state DIR --endpoint URL --plan FILE --destination DIR [options]
//   download-driver resume  --state DIR --endpoint URL [options]
//   download-driver restore --state DIR
//   download-driver verify  --state DIR --job UUID [--depth sizeOnly|digestPayload|digestEverything]
// options: --width N, --chunk-bytes N, --crash-at STEP[:HIT], --kill-after-bytes N
// Exit status: 0 when every job finished (or the command succeeded), 1 otherwise, 2 for usage.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files/WholeFile.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/text/Uuid.hpp"
#include "tools/download-driver/HeadlessDownloads.hpp"
#include "tools/support/HelpOption.hpp"

using namespace corvane;

namespace {

// Option names are stored without their leading dashes. A missing option and one given as empty
// text both read as an empty string, and the callers treat the two alike.
struct Arguments {
    std::string command;
    std::map<std::string, std::string> values;
    std::string value(const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
};

// Takes the stream because requested help goes to stdout and the usage after an error to stderr.
void printUsage(std::ostream& out) {
    out << "usage: download-driver start|resume|restore|verify --state DIR [--endpoint URL] [--plan FILE]\n"
           "       [--destination DIR] [--job UUID] [--depth D] [--width N] [--chunk-bytes N]\n"
           "       [--crash-at STEP[:HIT]] [--kill-after-bytes N]\n"
           "steps: recordSaved rangeWritten partSynced renamed folderSynced\n";
}

// Returns the status instead of exiting, so callers must return its result.
int usage() {
    printUsage(std::cerr);
    return 2;
}

// Digits only, which also refuses a minus sign that stoull would accept and wrap. Nineteen digits
// at most keeps stoull from throwing: the largest such number, 9999999999999999999, is below the
// 64-bit limit of 18446744073709551615. Absent options arrive as empty text and give nullopt.
std::optional<std::uint64_t> count(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(text);
}

// Kills the process once the job's network total reaches `bytes`.
void killAfterBytes(DownloadManager& manager, const DownloadJobID& job, std::uint64_t bytes) {
    // The thread polls while the caller waits in awaitEnd. It holds its own copies of job and
    // bytes, since this function returns at once.
    std::thread([&manager, job, bytes] {
        for (;;) {
            const auto view = manager.jobView(job);
            if (!view) return;
            // Tested before the run state, so a job that reaches the total just as it stops is
            // still killed. Polling means the real total may be past the limit by then.
            if (view->counters->read().network >= bytes) {
                std::fprintf(stderr, "crash point: %llu network bytes\n", static_cast<unsigned long long>(bytes));
                // SIGKILL runs no exit handlers, so the message has to be flushed first.
                std::fflush(stderr);
                ::kill(::getpid(), SIGKILL);
            }
            // Verifying still counts as under way; in other states the watcher ends without a
            // kill.
            if (view->runState != JobState::running && view->runState != JobState::verifying) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }).detach();
}

// Reads the job's events to its terminal one and prints the outcome; true when it finished.
bool awaitEnd(DownloadManager& manager, const DownloadJobID& job) {
    auto stream = manager.events(job);
    nlohmann::json line{{"job", job.text()}};
    bool finished = false;
    // Blocks for each event and ends on a terminal one or when the stream closes. Events other
    // than the three outcomes are passed over.
    while (auto event = stream.next()) {
        if (const auto* done = std::get_if<DownloadEvent::Finished>(&event->value)) {
            finished = true;
            line["state"] = "finished";
            line["bytesWritten"] = done->summary.bytesWritten;
            line["networkBytes"] = done->summary.networkBytes;
            line["wastedBytes"] = done->summary.wastedBytes;
            line["wallSeconds"] = done->summary.wallSeconds;
        } else if (const auto* failed = std::get_if<DownloadEvent::Failed>(&event->value)) {
            line["state"] = "failed";
            line["error"] = failed->error.what();
        } else if (std::holds_alternative<DownloadEvent::Cancelled>(event->value)) {
            line["state"] = "cancelled";
        }
        if (event->isTerminal()) break;
    }
    // Keeps a state in every printed line, even when the stream closed early; the job then counts
    // as not finished.
    if (!line.contains("state")) line["state"] = "ended without a terminal event";
    // The flush matters: a kill during a later job would otherwise lose this line from the buffer.
    std::cout << jsonText(line) << std::endl;
    return finished;
}

// An option that count cannot read leaves the default of DownloadOptions in place.
DownloadOptions optionsFrom(const Arguments& arguments) {
    DownloadOptions options;
    if (auto width = count(arguments.value("width")))
        options.maximumConcurrentFiles = static_cast<std::int64_t>(*width);
    if (auto chunk = count(arguments.value("chunk-bytes"))) options.chunkBytes = *chunk;
    return options;
}

// Checks the shared options before the manager is built. The start command returns before any
// restoring; the other commands work on the jobs restored from the state folder.
int run(const Arguments& arguments) {
    const std::string state = arguments.value("state");
    if (state.empty()) return usage();
    std::string crashStep = arguments.value("crash-at");
    int crashHit = 1;
    if (const auto colon = crashStep.find(':'); colon != std::string::npos) {
        // "renamed:3" has its colon at 7, so the hit is 3 and the resize below leaves "renamed".
        // Without a colon the first hit counts. The upper bound keeps the cast to int in range.
        const auto hit = count(crashStep.substr(colon + 1));
        if (!hit || *hit == 0 || *hit > 1'000'000) return usage();
        crashHit = static_cast<int>(*hit);
        crashStep.resize(colon);
    }
    // A misspelt step is refused here, since it would match no durable step. Empty text means no
    // crash point.
    if (!crashStep.empty() && std::find(std::begin(tools::kPersistenceSteps), std::end(tools::kPersistenceSteps),
                                        crashStep) == std::end(tools::kPersistenceSteps)) {
        return usage();
    }
    const auto endpointText = arguments.value("endpoint");
    // Commands that need no server get a loopback placeholder. That makes endpoint always set past
    // this check, so start and resume test endpointText to see whether one was really given.
    const auto endpoint = URL::parse(endpointText.empty() ? std::string("http://127.0.0.1:1") : endpointText);
    if (!endpoint) return usage();
    const auto killBytes = count(arguments.value("kill-after-bytes"));

    tools::HeadlessDownloads downloads(state, *endpoint, crashStep, crashHit);
    DownloadManager& manager = *downloads.manager;

    if (arguments.command == "start") {
        const auto planFile = arguments.value("plan");
        const auto destination = arguments.value("destination");
        if (planFile.empty() || destination.empty() || endpointText.empty()) return usage();
        // Reading is capped at 64 MiB, since the whole plan is held in memory before it is parsed.
        const std::string text = readWholeFile(planFile, FileReadCap{"download plan", 64ull << 20});
        const auto plan = DownloadPlan::decode(StrictReader::parse(text));
        auto scope = manager.services().storage->openScopeForURL(destination);
        const auto job = manager.start(plan, DownloadDestination{destination, scope}, optionsFrom(arguments));
        // Comes after start because the watcher needs the job's id and ends at once if the manager
        // has no view of it.
        if (killBytes) killAfterBytes(manager, job, *killBytes);
        return awaitEnd(manager, job) ? 0 : 1;
    }

    // A new process learns of earlier jobs only here, so this precedes each use of manager.jobs()
    // below. A job that cannot be restored gets its own line and does not stop the others.
    const auto restored = manager.restorePersistedJobs();
    for (const auto& failure : restored.failures) {
        std::cout << jsonText(nlohmann::json{{"job", failure.job.text()}, {"restoreFailed", failure.reason}})
                  << std::endl;
    }
    if (arguments.command == "restore") {
        for (const auto& summary : manager.jobs()) {
            std::cout << jsonText(nlohmann::json{{"job", summary.job.text()},
                                                 {"state", summary.state},
                                                 {"networkBytes", summary.progress.networkBytes}})
                      << std::endl;
        }
        return restored.failures.empty() ? 0 : 1;
    }
    if (arguments.command == "verify") {
        const auto id = Uuid::parse(arguments.value("job"));
        if (!id) return usage();
        const auto depthText = arguments.value("depth");
        // The fullest check is the default when --depth is absent; an unknown name is refused
        // instead of falling back to it.
        VerificationDepth depth = VerificationDepth::digestEverything;
        if (depthText == "sizeOnly")
            depth = VerificationDepth::sizeOnly;
        else if (depthText == "digestPayload")
            depth = VerificationDepth::digestPayload;
        else if (!depthText.empty() && depthText != "digestEverything")
            return usage();
        const auto report = manager.verify(DownloadJobID{*id}, depth);
        std::cout << jsonText(nlohmann::json(report)) << std::endl;
        return report.isClean() ? 0 : 1;
    }
    if (arguments.command == "resume") {
        if (endpointText.empty()) return usage();
        // One failed restore makes the final status 1, even when each remaining job finishes.
        bool allFinished = restored.failures.empty();
        for (const auto& summary : manager.jobs()) {
            if (summary.state == JobState::finished) {
                std::cout << jsonText(nlohmann::json{{"job", summary.job.text()}, {"state", "finished"}}) << std::endl;
                continue;
            }
            // Only paused jobs are resumed. One in another unfinished state is reported and spoils
            // the exit status, but the loop goes on.
            if (summary.state != JobState::paused) {
                allFinished = false;
                std::cout << jsonText(nlohmann::json{{"job", summary.job.text()}, {"state", summary.state}})
                          << std::endl;
                continue;
            }
            manager.resume(summary.job, nullptr);
            // The job must be resumed first, as the watcher quits when it sees a paused one.
            if (killBytes) killAfterBytes(manager, summary.job, *killBytes);
            // awaitEnd stands on the left so that it always runs. The other way round, one earlier
            // failure would skip the wait and the job's line. Waiting here also means jobs run one
            // after another.
            allFinished = awaitEnd(manager, summary.job) && allFinished;
        }
        return allFinished ? 0 : 1;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    if (argc < 2) return usage();
    Arguments arguments;
    arguments.command = argv[1];
    // Options come in pairs: "--width 4" stores "4" under "width". A name without a value or
    // without dashes is a usage error, and a repeated name keeps its last value.
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) return usage();
        arguments.values[name.substr(2)] = argv[++i];
    }
    try {
        return run(arguments);
    } catch (const std::exception& error) {
        // The message may hold a path's bytes as they are: they are written replaced, never thrown.
        std::cout << jsonText(nlohmann::json{{"error", error.what()}}) << std::endl;
        return 1;
    }
}
