// Run-trace costs, printed as JSON with the anchor beside ours and their ratio.
//
//   trace-write-bench [write] [--lines N] [--runs R] [--folder DIR]
//     The caller's time per RunTraceRecorder::writeLine (p50, p99) and the writer's lines per second,
//     beside a plain write + fdatasync loop of the same encoded lines into a file of the same folder.
//   trace-write-bench sweep [--traces N] [--megabytes M] [--runs R] [--folder DIR]
//     The launch sweep (RunTraceRecorder::redactTokenIDs) over N clean traces of M MB each, beside a
//     sequential read of the same files; each measured in a child process, with its peak resident
//     size. The files' cached pages are dropped before each measurement.
//
// Data lives in a temporary folder under DIR (default /var/tmp), removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/files/TemporaryFolder.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"
#include "run-control/traces/TraceLineReader.hpp"
#include "tools/support/HelpOption.hpp"

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;
// Both modes use this one id: measureWrites hands it to the recorder, and sweepMode builds its
// file names and start lines from it. The parse result is dereferenced at start-up without a test,
// so the literal must stay a valid UUID.
const Uuid benchConversation = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// With an even count this is the upper of the two middle values, not their mean: four values give
// 0.5 * 3 + 0.5 = 2, the third smallest.
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// The lines of a decoding turn: 40 tokens for every timer sample (200 tokens/s beside 5 samples/s).
std::vector<RunTraceLine> turnLines(std::size_t count) {
    std::vector<RunTraceLine> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Samples fall at i = 40, 81, 122 and so on, so 4000 lines hold 97 samples and 3903
        // tokens. writeTrace uses the same test, which keeps the mix of lines alike in both modes.
        if (i % 41 == 40) {
            RunTraceSample sample;
            sample.source = RunTraceSample::Source::timer;
            // i / 41 numbers the samples from 0, giving 0.0, 0.2, 0.4 seconds. The step agrees
            // with the 40 tokens between two samples at 0.005 s each.
            sample.elapsed = 0.2 * static_cast<double>(i / 41);
            sample.stage = "decode";
            sample.phase = "decode";
            // The remainder keeps the block within 0 to 60, below the count of 61 beside it; i =
            // 81 gives block 20.
            sample.block = TraceBlock{static_cast<std::int64_t>(i % 61), 61};
            sample.footprintBytes = 7'000'000'000 + i;
            sample.residentBytes = 7'100'000'000 + i;
            sample.declaredBudgetBytes = 8'000'000'000;
            sample.peakFootprintBytes = 7'200'000'000;
            sample.tokens = static_cast<std::int64_t>(i);
            lines.emplace_back(sample);
        } else {
            lines.emplace_back(RunTraceToken{std::nullopt, static_cast<std::int64_t>(i), false, 0.005});
        }
    }
    return lines;
}

struct WriteRun {
    double callerP50 = 0, callerP99 = 0, writerLinesPerSecond = 0;
    double anchorP50 = 0, anchorP99 = 0, anchorLinesPerSecond = 0;
};

// Runs the recorder first and the plain loop second, each in its own scope, so the recorder is
// destroyed before the anchor starts and the two don't write at the same time. Both get the same
// lines in the same order.
WriteRun measureWrites(const std::string& folder, std::size_t count) {
    const auto lines = turnLines(count);
    WriteRun run;
    {
        const std::string traces = folder + "/RunTraces";
        // The runs of writeMode share one folder, so the traces of the previous run are removed
        // for each run to start from an empty one.
        std::filesystem::remove_all(traces);
        auto recorder = RunTraceRecorder::make(traces, benchConversation, std::chrono::system_clock::now(), false);
        if (!recorder) throw std::runtime_error("no recorder in " + traces);
        std::vector<double> caller;
        caller.reserve(count);
        const auto first = Clock::now();
        for (const auto& line : lines) {
            // The inner clock covers the writeLine call alone. Storing the figure falls outside
            // it, though still inside the total that starts at `first`.
            const auto before = Clock::now();
            recorder->writeLine(line);
            caller.push_back(microseconds(Clock::now() - before));
        }
        // Must come before the total is taken: the rate is meant for lines written, and without
        // the wait it would only show how fast the caller can hand them over.
        recorder->waitUntilWritten();
        const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
        run.callerP50 = percentile(caller, 0.5);
        run.callerP99 = percentile(caller, 0.99);
        run.writerLinesPerSecond = static_cast<double>(count) / seconds;
    }
    {
        std::vector<std::string> encoded;
        // Encoding happens before the anchor's clock starts, so its figures hold only write and
        // fdatasync. The newline is added here and counts towards the bytes written.
        for (const auto& line : lines) encoded.push_back(*encodeTraceLine(line) + "\n");
        const std::string path = folder + "/anchor.ndjson";
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0) throw std::runtime_error("cannot create " + path);
        std::vector<double> perLine;
        perLine.reserve(count);
        const auto first = Clock::now();
        for (const auto& text : encoded) {
            const auto before = Clock::now();
            // A short write counts as a failure just like -1, since a partly written line would
            // make the anchor's time meaningless. The fdatasync is inside the timed span, so each
            // figure includes waiting for the data to reach the device.
            if (::write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                ::fdatasync(descriptor) != 0) {
                throw std::runtime_error("anchor write failed");
            }
            perLine.push_back(microseconds(Clock::now() - before));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
        ::close(descriptor);
        run.anchorP50 = percentile(perLine, 0.5);
        run.anchorP99 = percentile(perLine, 0.99);
        run.anchorLinesPerSecond = static_cast<double>(count) / seconds;
    }
    return run;
}

// Writes a clean trace of about `bytes` bytes: a start line, then tokens and timer samples.
void writeTrace(const std::string& path, std::uint64_t bytes) {
    RunTraceStart start;
    start.conversation = benchConversation;
    start.model = "kimi-k3";
    start.device = DeviceLine{std::nullopt, std::nullopt, "Linux", "6.1.0", 1};
    // The start line goes through the real encoder and sits first in the buffer, so even a very
    // small `bytes` yields a file with that one line.
    std::string buffer = *encodeTraceLine(start) + "\n";
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) throw std::runtime_error("cannot create " + path);
    std::uint64_t written = 0;
    char line[512];
    // Flushed and buffered bytes are counted together, so the loop ends with the first line that
    // reaches the target and overshoots it by less than one line.
    for (std::uint64_t i = 0; written + buffer.size() < bytes; ++i) {
        int length;
        if (i % 41 == 40) {
            // The lines are formatted by hand, apart from encodeTraceLine, so a change to the
            // encoded form of a sample or token has to be repeated here. The token line carries an
            // index but no token id, matching the empty first field in turnLines.
            length =
                std::snprintf(line, sizeof line,
                              "{\"block\":%llu,\"blockCount\":61,\"budgetedFootprintBytes\":7000000000,"
                              "\"declaredBudgetBytes\":8000000000,\"elapsed\":%.1f,\"footprintBytes\":%llu,"
                              "\"kind\":\"sample\",\"mlxActiveBytes\":0,\"mlxCacheBytes\":0,\"peakFootprintBytes\":"
                              "7200000000,\"phase\":\"decode\",\"residentBytes\":7100000000,\"source\":\"timer\","
                              "\"stage\":\"decode\",\"tokens\":%llu}\n",
                              static_cast<unsigned long long>(i % 61), 0.2 * static_cast<double>(i / 41),
                              static_cast<unsigned long long>(7'000'000'000 + i), static_cast<unsigned long long>(i));
        } else {
            length = std::snprintf(line, sizeof line,
                                   "{\"index\":%llu,\"kind\":\"token\",\"prefill\":false,\"seconds\":0.005}\n",
                                   static_cast<unsigned long long>(i));
        }
        // snprintf returns the length the full text needs, not what it stored, so this append
        // relies on each line staying under the 512 bytes of `line`. Check that when adding
        // fields.
        buffer.append(line, static_cast<std::size_t>(length));
        // Flushing at 1 MiB keeps memory flat however large the trace is. The size moves from
        // `buffer` to `written`, so the sum tested by the loop doesn't change.
        if (buffer.size() >= (1u << 20)) {
            if (::write(descriptor, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
                throw std::runtime_error("cannot write " + path);
            }
            written += buffer.size();
            buffer.clear();
        }
    }
    if (!buffer.empty() && ::write(descriptor, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
        throw std::runtime_error("cannot write " + path);
    }
    ::fdatasync(descriptor);
    ::close(descriptor);
}

// The fdatasync has to come before the advice, because POSIX_FADV_DONTNEED leaves dirty pages in
// the cache. Offset 0 with length 0 means the whole file. A file that can't be opened is skipped.
void dropCachedPages(const std::vector<std::string>& files) {
    for (const auto& file : files) {
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) continue;
        ::fdatasync(descriptor);
        (void)::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
        ::close(descriptor);
    }
}

struct ChildFigures {
    double seconds = 0;
    double peakResidentMiB = 0;
};

// Runs `work` in a child process; its wall time comes back through a pipe, its peak resident size
// from wait4.
template <class Work>
ChildFigures inChild(Work work) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    // The clock starts inside the child, so the cost of fork is not measured. When `work` returns,
    // _exit ends the process without running destructors or flushing stdio; a normal return would
    // let the child's copy of the caller's TemporaryFolder clean up the folder the parent still
    // uses.
    if (child == 0) {
        ::close(pipeEnds[0]);
        const auto start = Clock::now();
        work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        (void)!::write(pipeEnds[1], &seconds, sizeof seconds);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    ChildFigures figures;
    // The parent has closed its own write end by now, so a child that dies before reporting, as
    // readSequentially does with _exit(3), yields end of file here. The read then returns 0 and
    // the run fails instead of blocking.
    if (::read(pipeEnds[0], &figures.seconds, sizeof figures.seconds) != sizeof figures.seconds) {
        throw std::runtime_error("the measuring child failed");
    }
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    // wait4 reports the usage of this one child, so a large earlier child doesn't mask a smaller
    // later one. Linux gives ru_maxrss in KiB: 51200 becomes 50 MiB.
    figures.peakResidentMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return figures;
}

// Meant to run inside inChild only: a file that won't open ends the whole process, which the
// parent notices through the pipe. The 1 MiB buffer is the read size named in the JSON, so change
// both together.
void readSequentially(const std::vector<std::string>& files) {
    std::vector<char> buffer(1u << 20);
    for (const auto& file : files) {
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) ::_exit(3);
        while (::read(descriptor, buffer.data(), buffer.size()) > 0) {}
        ::close(descriptor);
    }
}

// The first match wins. The loop stops one short of the end, so a name given as the last argument,
// with no value after it, yields the fallback.
std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return argv[i + 1];
    }
    return fallback;
}

nlohmann::json writeMode(int argc, char** argv, const std::string& parent) {
    const auto count = std::stoul(option(argc, argv, "--lines", "4000"));
    const int runs = std::stoi(option(argc, argv, "--runs", "3"));
    // Lives until the function returns or throws, so all runs write below the same folder and it
    // outlasts every recorder made in them.
    const TemporaryFolder folder("corvane-trace-bench-", parent);
    std::vector<WriteRun> results;
    nlohmann::json each = nlohmann::json::array();
    for (int i = 0; i < runs; ++i) {
        results.push_back(measureWrites(folder.path(), count));
        const auto& r = results.back();
        each.push_back({{"callerMicrosecondsP50", r.callerP50},
                        {"callerMicrosecondsP99", r.callerP99},
                        {"writerLinesPerSecond", r.writerLinesPerSecond},
                        {"anchorMicrosecondsP50", r.anchorP50},
                        {"anchorMicrosecondsP99", r.anchorP99},
                        {"anchorLinesPerSecond", r.anchorLinesPerSecond}});
    }
    // Takes the median of one field over the runs, so the reported medians may come from different
    // runs.
    auto pick = [&](double WriteRun::*field) {
        std::vector<double> values;
        for (const auto& r : results) values.push_back(r.*field);
        return median(values);
    };
    // The ratios below divide these medians; they are not medians of per-run ratios. With --runs 0
    // the medians are 0 and 0 / 0 is NaN, which nlohmann writes as null.
    const double callerP99 = pick(&WriteRun::callerP99);
    const double anchorP50 = pick(&WriteRun::anchorP50);
    // The required rate of 205 is the 200 tokens plus 5 samples per second that turnLines models.
    // It is only reported; a slower result doesn't change the exit code.
    return {{"mode", "write"},
            {"folder", parent},
            {"lines", count},
            {"runs", each},
            {"median",
             {{"ours",
               {{"callerMicrosecondsP50", pick(&WriteRun::callerP50)},
                {"callerMicrosecondsP99", callerP99},
                {"writerLinesPerSecond", pick(&WriteRun::writerLinesPerSecond)}}},
              {"anchor",
               {{"name", "write + fdatasync per line"},
                {"microsecondsP50", anchorP50},
                {"microsecondsP99", pick(&WriteRun::anchorP99)},
                {"linesPerSecond", pick(&WriteRun::anchorLinesPerSecond)}}},
              {"callerP99OverAnchorP50", callerP99 / anchorP50},
              {"writerOverAnchorLinesPerSecond",
               pick(&WriteRun::writerLinesPerSecond) / pick(&WriteRun::anchorLinesPerSecond)},
              {"requiredLinesPerSecond", 205}}}};
}

nlohmann::json sweepMode(int argc, char** argv, const std::string& parent) {
    const int traces = std::stoi(option(argc, argv, "--traces", "20"));
    const std::uint64_t megabytes = std::stoull(option(argc, argv, "--megabytes", "60"));
    const int runs = std::stoi(option(argc, argv, "--runs", "3"));
    const TemporaryFolder folder("corvane-trace-sweep-", parent);
    std::vector<std::string> files;
    std::uint64_t totalBytes = 0;
    for (int i = 0; i < traces; ++i) {
        char stamp[32];
        // The text is 24 characters and a terminator, which fits the 32 bytes. Only the seconds
        // differ between files: i = 7 gives 07.
        std::snprintf(stamp, sizeof stamp, "-20260301T0930%02dZ.ndjson", i % 60);
        files.push_back(folder.path() + "/" + benchConversation.text() + stamp);
        writeTrace(files.back(), megabytes * 1'000'000);
        // The real size is added up, since writeTrace only approximates the size asked for and the
        // rates below divide by this total.
        totalBytes += std::filesystem::file_size(files.back());
    }
    const double totalMB = static_cast<double>(totalBytes) / 1e6;
    nlohmann::json each = nlohmann::json::array();
    std::vector<double> sweepRates, readRates, sweepPeaks, readPeaks;
    for (int i = 0; i < runs; ++i) {
        dropCachedPages(files);
        const auto read = inChild([&] { readSequentially(files); });
        // The read before this has filled the page cache again. Without a second drop the sweep
        // would read from memory and look faster than the anchor.
        dropCachedPages(files);
        const auto sweep = inChild([&] { RunTraceRecorder::redactTokenIDs(folder.path()); });
        // Doubles as a check of the sweep: these traces hold no token ids, so each must still
        // exist afterwards. The next run also reads the same files.
        for (const auto& file : files) {
            if (!std::filesystem::exists(file)) throw std::runtime_error("the sweep removed a clean trace");
        }
        sweepRates.push_back(totalMB / sweep.seconds);
        readRates.push_back(totalMB / read.seconds);
        sweepPeaks.push_back(sweep.peakResidentMiB);
        readPeaks.push_back(read.peakResidentMiB);
        each.push_back({{"sweepMBPerSecond", sweepRates.back()},
                        {"sweepPeakResidentMiB", sweep.peakResidentMiB},
                        {"readMBPerSecond", readRates.back()},
                        {"readPeakResidentMiB", read.peakResidentMiB}});
    }
    // Rates are in decimal MB and peaks in MiB. A sweepOverReadMBPerSecond of 0.5 means the sweep
    // took about twice as long as reading alone. The shift by 20 turns the line cap into whole MiB
    // and drops any remainder.
    return {{"mode", "sweep"},
            {"folder", parent},
            {"traces", traces},
            {"totalMB", totalMB},
            {"runs", each},
            {"median",
             {{"ours", {{"sweepMBPerSecond", median(sweepRates)}, {"peakResidentMiB", median(sweepPeaks)}}},
              {"anchor",
               {{"name", "sequential read, 1 MiB reads"},
                {"readMBPerSecond", median(readRates)},
                {"peakResidentMiB", median(readPeaks)}}},
              {"sweepOverReadMBPerSecond", median(sweepRates) / median(readRates)},
              {"lineCapMiB", maximumTraceLineBytes >> 20}}}};
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: trace-write-bench [--lines N] [--runs N] [--traces N] [--megabytes M] [--folder DIR]\n";
        return 0;
    }
    try {
        // The mode counts only as the first argument. One that starts with a dash is taken as an
        // option, so `--runs 5` alone runs the write mode.
        const std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "write";
        const std::string parent = option(argc, argv, "--folder", "/var/tmp");
        nlohmann::json result;
        if (mode == "write") {
            result = writeMode(argc, argv, parent);
        } else if (mode == "sweep") {
            result = sweepMode(argc, argv, parent);
        } else {
            std::fprintf(stderr, "usage: trace-write-bench [write|sweep] [--runs R] [--folder DIR] ...\n");
            // An unknown mode exits with 2, while a failure during a measurement ends in the catch
            // below with 1, so scripts can tell them apart.
            return 2;
        }
        // The folder name comes from the command line and may not be valid UTF-8. The replace
        // handler substitutes such bytes, where the default would throw after all the measuring is
        // done.
        std::printf("%s\n", result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    } catch (const std::exception& error) {
        // Bad numbers from stoi and its kin arrive here too, as do the throws of the helpers. By
        // then the mode function has unwound and its TemporaryFolder has been destroyed.
        std::fprintf(stderr, "trace-write-bench: %s\n", error.what());
        return 1;
    }
}
