/*
 * Finds the large files under a folder, times one storage benchmark per requested shape on them,
 * and turns the measurements into log lines, progress reports and a JSON document. run() drives
 * the order: scan with candidates(), start the optional matrix load, measure the shapes one after
 * another, stop the load, then total up. The load's thread and the measuring thread meet through a
 * stop flag and a mutex that guards the product count and failure text. An early exit by
 * cancellation or a failed read stops the load before the exception leaves.
 */
#include "scenarios/reads/ReadBenchmarkScenario.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "scenarios/harness/FormatText.hpp"
#include "scenarios/harness/ReportJSON.hpp"
#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/environment/StorageInfo.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string_view ReadBenchmarkScenario::text(Shape shape) {
    return shape == Shape::sequential ? "sequential" : "whole-expert";
}

std::optional<ReadBenchmarkScenario::Shape> ReadBenchmarkScenario::shapeFromText(std::string_view value) {
    if (value == "sequential") return Shape::sequential;
    if (value == "whole-expert") return Shape::wholeExpert;
    return std::nullopt;
}

std::int64_t ReadBenchmarkScenario::readSizeBytes(Shape shape) { return shape == Shape::sequential ? 8388608 : 884736; }

// Walks the tree with an explicit stack; the starting folder has depth 0. With maximumDepth 3, a
// file in folder/a/b/c is still found, because c is pushed with depth 3, but folders inside c are
// not entered since 3 < 3 is false.
std::vector<ReadBenchmarkScenario::Candidate> ReadBenchmarkScenario::candidates(const fs::path& folder,
                                                                                std::uint64_t minimumBytes,
                                                                                std::int64_t maximumDepth) {
    std::vector<Candidate> found;
    std::vector<std::pair<fs::path, std::int64_t>> stack{{folder, 0}};
    while (!stack.empty()) {
        const auto [current, depth] = stack.back();
        stack.pop_back();
        std::error_code error;
        // The error_code overload reports an unlistable folder instead of throwing, so the scan
        // moves on to the next one on the stack.
        fs::directory_iterator entries(current, error);
        if (error) continue;
        for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
            if (error) break;
            const fs::path path = entry->path();
            if (path.filename().string().starts_with(".")) continue;
            // lstat describes a link itself, not its target, so a link matches neither branch
            // below. That also keeps a link to a parent folder from sending the walk in circles.
            struct stat facts {};
            if (::lstat(path.c_str(), &facts) != 0) continue;
            // For files, the test for a positive size comes before the cast to unsigned, and it
            // drops empty files even when minimumBytes is 0.
            if (S_ISDIR(facts.st_mode)) {
                if (depth < maximumDepth) stack.emplace_back(path, depth + 1);
            } else if (S_ISREG(facts.st_mode) && facts.st_size > 0 &&
                       static_cast<std::uint64_t>(facts.st_size) >= minimumBytes) {
                found.push_back({path, static_cast<std::uint64_t>(facts.st_size)});
            }
        }
    }
    // Directory listing order is unspecified. Breaking size ties by path makes the order
    // repeatable for the same files, and with it the file each shape is measured on.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.size != b.size) return a.size > b.size;
        return a.url.string() > b.url.string();
    });
    return found;
}

// Destroying a joinable std::thread terminates the process, so an agitator dropped without stop()
// is ended here. After stop() the thread is no longer joinable and nothing happens.
ReadBenchmarkScenario::MetalAgitator::~MetalAgitator() {
    if (thread_.joinable()) {
        stopFlag_.store(true);
        thread_.join();
    }
}

// The thread captures this, so the object must stay at its address while it runs. One object
// serves one run: the stop flag is not cleared, and a start() after stop() would leave the loop
// before its first product.
void ReadBenchmarkScenario::MetalAgitator::start() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "corvane.metal-agitator");
        spin();
    });
}

// An exception leaving a thread function would terminate the process, so a failure is stored as
// text for stop() to return, and the products counted until then are kept.
void ReadBenchmarkScenario::MetalAgitator::spin() {
    try {
        const tensor::array a = tensor::random::uniform({512, 512});
        const tensor::array b = tensor::random::uniform({512, 512});
        while (!stopFlag_.load()) {
            tensor::array product = tensor::matmul(a, b);
            product.eval();
            // The lock is taken after the product is evaluated, so it is held just for the
            // increment, and a product that throws is not counted.
            std::lock_guard guard(lock_);
            ++iterations_;
        }
    } catch (const std::exception& error) {
        std::lock_guard guard(lock_);
        failure_ = error.what();
    }
}

// The flag is tested between products, so the join also waits for the product in flight. The count
// is read after the join and is therefore final.
std::pair<std::int64_t, std::optional<std::string>> ReadBenchmarkScenario::MetalAgitator::stop() {
    stopFlag_.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(lock_);
    return {iterations_, failure_};
}

ScenarioResult ReadBenchmarkScenario::run(const ScenarioContext& context) {
    const Settings& s = settings_;
    const fs::path folder = s.resolveDirectory();
    const CallOnExit bracket{s.accessBracket};
    // 64 MiB is the smallest file accepted, which holds eight sequential reads of 8 MiB or 75
    // complete whole-expert reads.
    const std::vector<Candidate> files = candidates(folder, 67108864, 3);
    // Beyond reporting the problem, this check keeps files.front() and the modulo by files.size()
    // below valid.
    if (files.empty()) {
        throw ScenarioError::notReady("no readable regular files of usable size in " + folder.string());
    }
    context.log("reading from " + folder.string());
    context.log(std::to_string(files.size()) + " candidate file(s); largest " + ByteSize::format(files.front().size));
    const StorageInfo volume = StorageInfo::capture(folder.string());
    if (volume.volumeName) {
        std::string line = "volume: " + *volume.volumeName;
        if (volume.filesystemType) line += " (" + *volume.filesystemType + ")";
        if (volume.volumeIsRemovable.value_or(false)) line += ", removable";
        if (volume.volumeIsReadOnly.value_or(false)) line += ", read-only";
        context.log(line);
    }
    // The clock starts before the load and is read after the load has stopped, so elapsedSeconds
    // includes the 0.2 s wait in stop().
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    std::unique_ptr<MetalAgitator> agitator;
    if (s.concurrentMetalLoad) {
        agitator = std::make_unique<MetalAgitator>();
        agitator->start();
        context.log("Metal workload running alongside the reads (open question #1)");
        context.log("the Metal workload is the array library's matrix product, which runs on the CPU here");
    }
    // Used on the exits by exception: it ends the load and discards its count. Without a load it
    // does nothing.
    const auto stopQuietly = [&] {
        if (agitator) (void)agitator->stop();
        agitator.reset();
    };

    struct ShapeRun {
        Shape shape;
        std::string file;
        BenchmarkResult result;
    };
    std::vector<ShapeRun> runs;
    const std::size_t n = s.shapes.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Cancellation is polled before each shape, so a request made during a benchmark takes
        // effect once that benchmark has returned. An empty isCancelled means the run cannot be
        // cancelled.
        if (context.isCancelled && context.isCancelled()) {
            stopQuietly();
            throw ScenarioError::cancelled();
        }
        const Shape shape = s.shapes[k];
        // Shapes take the files in turn, largest first: five shapes over three files use files 0,
        // 1, 2, 0, 1.
        const Candidate& file = files[k % files.size()];
        const std::string name = file.url.filename().string();
        const std::string shapeText(text(shape));
        // Whole seconds, toward zero; a duration the benchmark will refuse is written as it is.
        const bool countable = std::isfinite(s.secondsPerShape) && std::fabs(s.secondsPerShape) < 9.2e18;
        // Converting a double outside the range of long long is undefined, hence the bound just
        // under 2^63 and the finite test. 12.7 is logged as 12.
        const std::string secondsText = countable
                                            ? std::to_string(static_cast<long long>(std::trunc(s.secondsPerShape)))
                                            : formatText("%g", s.secondsPerShape);
        context.log(shapeText + ": " + ByteSize::format(static_cast<std::uint64_t>(readSizeBytes(shape))) +
                    " reads, depth " + std::to_string(s.queueDepth) + ", " + secondsText + " s, on " + name);
        // The values are matched to fields by position, so they must follow the declaration order
        // of BenchmarkConfiguration.
        BenchmarkConfiguration configuration{
            file.url.string(),
            readSizeBytes(shape),
            s.queueDepth,
            s.secondsPerShape,
            1.0,
            shape == Shape::sequential ? AccessPattern::sequential : AccessPattern::random,
            IOMode::pread,
            DispatchIOChannelMode::one,
            true,
            42,
            false,
            64};
        // Progress is k/n before a shape and (k+1)/n after it; two shapes report 0, 0.5, 0.5 and
        // 1.
        context.report({shapeText, static_cast<double>(k) / static_cast<double>(n), name, std::nullopt, 0, std::nullopt,
                        HarnessTelemetry::sample(0)});
        BenchmarkResult result;
        try {
            result = StorageBenchmark::run(configuration, [&](const std::string& warning) {
                context.log(warning.starts_with("warning: ") ? warning : "warning: " + warning);
            });
        } catch (const std::exception& error) {
            // One failed benchmark ends the whole run, and the results of earlier shapes are not
            // returned. The bare throw passes the original exception on with its type intact.
            context.log("READ FAILED on " + file.url.string() + ": " + error.what());
            stopQuietly();
            throw;
        }
        const double gigabytes = result.io.throughputMbPerSecond / 1000;
        context.log(shapeText + ": " + formatText("%.3f", gigabytes) + " GB/s, " + std::to_string(result.io.readCount) +
                    " reads, " + std::to_string(result.io.shortReadCount) + " short, " +
                    std::to_string(result.io.errorCount) + " errors, thermal " + result.runtime.thermalStateStart +
                    " -> " + result.runtime.thermalStateEnd);
        if (result.io.shortReadCount > 0 || result.io.errorCount > 0) {
            context.log("NOTE: short reads or errors are the read path doing its job \u2014 recorded, not swallowed");
        }
        context.report({shapeText, static_cast<double>(k + 1) / static_cast<double>(n),
                        formatText("%.3f GB/s", gigabytes), std::nullopt, result.io.bytesRead,
                        result.io.throughputMbPerSecond * 1000000, HarnessTelemetry::sample(0)});
        // The result is moved from here, so the logging and reporting that read it have to come
        // first.
        runs.push_back({shape, name, std::move(result)});
    }
    std::optional<std::int64_t> metalIterations;
    if (agitator) {
        const auto [count, failure] = agitator->stop();
        agitator.reset();
        std::string line = "Metal workload completed " + std::to_string(count) + " matmuls during the run";
        if (failure) line += " \u2014 but reported: " + *failure;
        context.log(line);
        // A count of zero is still written to the document as 0, whereas a run without the load
        // has no metalIterations key at all.
        if (count == 0) {
            context.log(
                "WARNING: the Metal workload did no work, so this run does NOT answer the concurrency question");
        }
        metalIterations = count;
    }
    const double elapsed = MonotonicClock::secondsSince(start);

    ScenarioResult result;
    double peak = 0;
    std::int64_t shortReads = 0;
    std::int64_t errors = 0;
    nlohmann::json runList = nlohmann::json::array();
    for (const ShapeRun& run : runs) {
        // The headline shows the fastest single shape, not an average. With no shapes it stays at
        // 0.
        peak = std::max(peak, run.result.io.throughputMbPerSecond);
        shortReads += run.result.io.shortReadCount;
        errors += run.result.io.errorCount;
        // The temporary strings behind c_str() live until the end of this full statement, long
        // enough for the formatting.
        result.lines.push_back(formatText("%s: %.3f GB/s over %s", std::string(text(run.shape)).c_str(),
                                          run.result.io.throughputMbPerSecond / 1000,
                                          ByteSize::format(run.result.io.bytesRead).c_str()));
        runList.push_back({{"shape", std::string(text(run.shape))}, {"file", run.file}, {"result", run.result}});
    }
    result.headline = formatText("peak %.3f GB/s", peak / 1000);
    if (shortReads + errors >= 1) {
        result.headline += ", " + std::to_string(shortReads) + " short / " + std::to_string(errors) + " errors";
    }
    nlohmann::json payload{{"scenario", s.id},
                           {"revision", std::string(BuildInfo::gitRevision())},
                           {"directory", folder.string()},
                           {"volume", volume},
                           {"elapsedSeconds", elapsed},
                           {"runs", runList}};
    if (metalIterations) payload["metalIterations"] = *metalIterations;
    attachDocument(result, std::move(payload), s.id + ".json", context.log);
    return result;
}

}  // namespace corvane
