// The read pipeline's own rate beside the storage benchmark's, at each queue depth, over the same
// files and read size: uncached random reads, each file in proportion to its size. The pipeline is
// handed its reads in bursts (as a decode's layer hands it a layer's experts) and the burst is
// taken in landing order; optional threads keep every core busy meanwhile, as a decode's compute
// does (at a nice level of their own, as a pool below the readers would be), so that the cost of
// getting a completion to the next submission shows. Prints JSON: per depth, both rates, their
// ratio, the pipeline's mean reads in flight while busy, and how long per read the device's threads
// and the caller waited for a core.
//
// read-pipeline-bench FILE... [--read-size B] [--depths 1,2,4,...] [--seconds S] [--burst N]
//                     [--hold-us U] [--busy-threads T] [--busy-nice N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/concurrency/ThreadRunQueueWait.hpp"
#include "storage/environment/BlockDeviceCounters.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/PositiveInteger.hpp"

using namespace corvane;

namespace {

// The defaults stand for any option not given; only the file list has none and must come from the
// command line.
struct Options {
    std::vector<std::string> files;
    std::int64_t readSize = 1474560;
    std::vector<std::int64_t> depths{1, 2, 4, 8, 16, 32};
    // Length of one measured stretch, not of the whole run: the six default depths, each with a
    // benchmark stretch and a pipeline stretch, make twelve stretches.
    double seconds = 1.0;
    std::int64_t burst = 24;
    // Time the caller spends spinning on each landed read before releasing it; zero or less means
    // no hold.
    std::int64_t holdMicroseconds = 0;
    std::int64_t busyThreads = 0;
    // The busy threads' nice level (a thread pool's workers may run below the readers).
    int busyNice = 0;
};

// Ends the process with status 2, which keeps bad arguments apart from a failed measurement, where
// main returns 1. Because it never returns, parse can call it on paths that have no value to give
// back, and it also serves as the error callback for parsePositive.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "read-pipeline-bench: " << why << "\n"
              << "usage: read-pipeline-bench FILE... [--read-size B] [--depths 1,2,4,...] [--seconds S]\n"
              << "       [--burst N] [--hold-us U] [--busy-threads T] [--busy-nice N]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i onto it, so the loop's own increment then steps past
        // it. With "--burst 8 data", i goes from 1 to 2 here and the loop continues at 3. Call it
        // once per option, since a second call would consume another argument.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--read-size") {
            options.readSize = tools::parsePositive(value(), arg, usage);
        } else if (arg == "--depths") {
            // A given list replaces the default depths rather than adding to them.
            options.depths.clear();
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                options.depths.push_back(tools::parsePositive(item, arg, usage));
            }
        } else if (arg == "--seconds") {
            options.seconds = std::stod(value());
        } else if (arg == "--burst") {
            options.burst = tools::parsePositive(value(), arg, usage);
        } else if (arg == "--hold-us") {
            options.holdMicroseconds = std::stoll(value());
        } else if (arg == "--busy-threads") {
            options.busyThreads = std::stoll(value());
        } else if (arg == "--busy-nice") {
            options.busyNice = std::stoi(value());
        } else if (arg.starts_with("--")) {
            usage("unknown option " + arg);
        } else {
            // Anything not starting with two dashes is a file, so files and options may be mixed
            // in any order.
            options.files.push_back(arg);
        }
    }
    if (options.files.empty()) usage("no files");
    return options;
}

// Busy-waits instead of sleeping, so the calling thread goes on using its core for the whole span
// as real work would. The steady clock keeps wall-clock adjustments from changing the length.
void spin(std::chrono::microseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {}
}

// How long, per read, the device's threads and the thread handing out reads waited for a core.
struct RunQueueWaits {
    // Both figures stay zero when no read completed.
    double readerMicrosecondsPerRead = 0;
    double callerMicrosecondsPerRead = 0;
};

struct PipelineFigures {
    double bytesPerSecond = 0;
    ReadPipelineCounters counters;
    RunQueueWaits waits;
};

// Opens a fresh pipeline for this depth, then repeatedly submits a burst of random reads and
// drains it completely before the next. Since bursts do not overlap, a depth above the burst size
// cannot be filled: with 24 reads per burst, depth 32 never has more than 24 requests outstanding.
PipelineFigures measurePipeline(const Options& options, std::int64_t depth) {
    const std::int64_t size = directReadSize(options.readSize);
    ReadPipelineConfiguration configuration;
    // Sized for a whole burst held at once, with 65536 spare bytes per read. A size of 1474560 and
    // a burst of 24 give 1540096 * 24 = 36962304 bytes.
    configuration.arenaBytes = (size + 65536) * options.burst;
    configuration.granuleBytes = 16384;
    configuration.queueDepth = depth;
    configuration.noCache = true;
    ReadPipeline pipeline(configuration);
    std::vector<ReadFileId> ids;
    std::vector<std::uint64_t> slots;  // reads per file
    std::uint64_t total = 0;
    for (const std::string& path : options.files) {
        ids.push_back(pipeline.openPath(path));
        // Whole reads only: a shorter tail is never read, and a file smaller than one read counts
        // zero slots and is never picked.
        const std::uint64_t count = pipeline.fileBytes(ids.back()) / static_cast<std::uint64_t>(size);
        slots.push_back(count);
        total += count;
    }
    // This check has to come before the distribution is built, because total is unsigned and total
    // - 1 would wrap to the largest 64-bit value.
    if (total == 0) throw std::runtime_error("no file holds one read");
    // The fixed seed makes every depth draw the same sequence of slots, so depths differ in how
    // far they get and not in what they ask for.
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<std::uint64_t> pick(0, total - 1);
    // Taken after the files are opened, so that the difference at the end covers the reading loop
    // alone.
    const ReadPipelineCounters before = pipeline.counters();
    const std::uint64_t callerBefore = threadRunQueueNanoseconds(::gettid()).value_or(0);
    std::int64_t reads = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::duration<double>(options.seconds);
    std::uint64_t bytes = 0;
    // The deadline is looked at only between bursts, so a stretch runs over by up to one burst.
    while (std::chrono::steady_clock::now() < until) {
        std::vector<ReadRequest> requests;
        for (std::int64_t r = 0; r < options.burst; ++r) {
            // Turns a slot number over all files into a file and a slot within it. With slots {3,
            // 0, 5} and a pick of 4, file 0 leaves 1, the empty file 1 leaves 1, and file 2 is
            // read at offset 1 * size. The walk stays inside the list because every pick is below
            // total.
            std::uint64_t slot = pick(random);
            std::size_t file = 0;
            while (slot >= slots[file]) slot -= slots[file++];
            requests.push_back(ReadRequest{ids[file], slot * static_cast<std::uint64_t>(size),
                                           static_cast<std::uint64_t>(size), 0, ReadKind::expert, false});
        }
        ReadCompletions completions(pipeline.submit(requests));
        while (!completions.done()) {
            for (const std::size_t landed : completions.next()) {
                // The hold comes before the release, so the read stays claimed and later
                // completions wait while the caller is busy.
                if (options.holdMicroseconds > 0) spin(std::chrono::microseconds(options.holdMicroseconds));
                bytes += completions.ticket(landed).request().length;
                ++reads;
                completions.release(landed);
            }
        }
    }
    // Divides by the time that really passed rather than the requested seconds, since the last
    // burst may end after the deadline.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    PipelineFigures figures;
    figures.bytesPerSecond = static_cast<double>(bytes) / seconds;
    figures.counters = pipeline.counters().since(before);
    if (reads > 0) {
        // Must run on the same thread as the first reading, as the count belongs to one thread id.
        // If this reading fails, the fallback makes the difference zero. The count is in
        // nanoseconds: 6000000 over 2000 reads gives 3 microseconds per read.
        const std::uint64_t caller = threadRunQueueNanoseconds(::gettid()).value_or(callerBefore) - callerBefore;
        figures.waits.readerMicrosecondsPerRead =
            figures.counters.readerRunQueueSeconds * 1e6 / static_cast<double>(reads);
        figures.waits.callerMicrosecondsPerRead = static_cast<double>(caller) / 1e3 / static_cast<double>(reads);
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Declared outside the try block, together with the thread list, so that the catch block can
    // still stop and join the threads. Destroying a joinable std::thread would terminate the
    // process.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    try {
        nlohmann::ordered_json report;
        report["benchmark"] = "read-pipeline-bench";
        report["cpu"] = tools::cpuName();
        report["files"] = options.files;
        report["readSizeBytes"] = directReadSize(options.readSize);
        report["burst"] = options.burst;
        report["holdMicroseconds"] = options.holdMicroseconds;
        report["busyThreads"] = options.busyThreads;
        report["busyNice"] = options.busyNice;
        // Read before the busy threads start, so their load is not part of the figure. If the file
        // cannot be read, the text stays empty.
        std::ifstream loadFile("/proc/loadavg");
        std::string load;
        std::getline(loadFile, load);
        report["loadAtStart"] = load;
        for (std::int64_t t = 0; t < options.busyThreads; ++t) {
            busy.emplace_back([&stop, nice = options.busyNice] {
                // On Linux the nice level belongs to a thread, so passing the thread id changes
                // this spinner and leaves the reading threads alone. A refused change is ignored
                // and the thread spins on at the level it inherited.
                if (nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
                while (!stop.load(std::memory_order_relaxed)) {}
            });
        }
        report["depths"] = nlohmann::ordered_json::array();
        // The kernel's view of a stretch: bytes per second while the device was busy, and its mean queue.
        const auto kernel = [&](const auto& body) {
            // Only the first file's device is watched, so reads of files on another device do not
            // show in these figures.
            const auto first = blockDeviceCountersFor(options.files.front());
            body();
            const auto last = blockDeviceCountersFor(options.files.front());
            nlohmann::ordered_json view;
            if (first && last) {
                const BlockDeviceCounters d = last->since(*first);
                view["bytesPerSecondWhileBusy"] =
                    d.ioMilliseconds > 0 ? static_cast<double>(d.bytesRead()) / (d.ioMilliseconds / 1e3) : 0.0;
                view["meanQueueWhileBusy"] = d.meanQueueWhileBusy();
                view["bytesPerRequest"] =
                    d.readsCompleted > 0 ? static_cast<double>(d.bytesRead()) / static_cast<double>(d.readsCompleted)
                                         : 0.0;
            }
            return view;
        };
        for (const std::int64_t depth : options.depths) {
            SpanReadRate anchor;
            const nlohmann::ordered_json anchorKernel = kernel([&] {
                // The two measurements run one after the other, so they do not compete for the
                // device, and both run beside the same busy threads.
                anchor =
                    measureSpanReadRate(options.files, options.readSize, depth, options.seconds, 0.1, ReadEngine::ring);
            });
            PipelineFigures ours;
            const nlohmann::ordered_json oursKernel = kernel([&] { ours = measurePipeline(options, depth); });
            nlohmann::ordered_json row;
            row["queueDepth"] = depth;
            row["benchmarkBytesPerSecond"] = anchor.bytesPerSecond;
            row["pipelineBytesPerSecond"] = ours.bytesPerSecond;
            // A zero benchmark rate yields 0 instead of a division by zero. A pipeline at 6 GB/s
            // beside a benchmark at 8 GB/s gives 0.75.
            row["ratio"] = anchor.bytesPerSecond > 0 ? ours.bytesPerSecond / anchor.bytesPerSecond : 0;
            row["pipelineBytesPerSecondWhileBusy"] = ours.counters.bytesPerSecondWhileBusy;
            row["pipelineMeanInFlightWhileBusy"] = ours.counters.meanInFlightWhileBusy;
            row["readerRunQueueMicrosecondsPerRead"] = ours.waits.readerMicrosecondsPerRead;
            row["callerRunQueueMicrosecondsPerRead"] = ours.waits.callerMicrosecondsPerRead;
            row["benchmarkKernel"] = anchorKernel;
            row["pipelineKernel"] = oursKernel;
            row["route"] = anchor.route;
            row["engine"] = ours.counters.engine;
            report["depths"].push_back(row);
            // Progress goes to the error stream after each depth, leaving standard output with
            // nothing but the JSON report.
            std::cerr << "depth " << depth << ": benchmark " << anchor.bytesPerSecond / 1e9 << " GB/s, pipeline "
                      << ours.bytesPerSecond / 1e9 << " GB/s, in flight " << ours.counters.meanInFlightWhileBusy
                      << ", run-queue wait per read (readers / caller) " << ours.waits.readerMicrosecondsPerRead
                      << " / " << ours.waits.callerMicrosecondsPerRead << " us"
                      << "; kernel while busy " << anchorKernel.value("bytesPerSecondWhileBusy", 0.0) / 1e9 << " / "
                      << oursKernel.value("bytesPerSecondWhileBusy", 0.0) / 1e9 << " GB/s, queue "
                      << anchorKernel.value("meanQueueWhileBusy", 0.0) << " / "
                      << oursKernel.value("meanQueueWhileBusy", 0.0) << ", bytes per request "
                      << anchorKernel.value("bytesPerRequest", 0.0) << " / " << oursKernel.value("bytesPerRequest", 0.0)
                      << "\n";
        }
        // The flag must be set before joining, because the spinners have no other way out of their
        // loop.
        stop = true;
        for (std::thread& thread : busy) thread.join();
        std::cout << report.dump(2) << "\n";
        return 0;
    } catch (const std::exception& error) {
        // Reached with however many spinners had been started when the exception came, possibly
        // none; each one is joined before returning.
        stop = true;
        for (std::thread& thread : busy) thread.join();
        std::cerr << "read-pipeline-bench: " << error.what() << "\n";
        return 1;
    }
}
