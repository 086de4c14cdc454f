// tile-reader-bench: uncached read bandwidth of the tile reader over a generated file, per region
// size and queue depth, as JSON. scripts/tile-reader-vs-fio.sh runs it beside fio (the physical
// limit at the same read size and queue depth) and reports both with their ratio through --report.
//
//   tile-reader-bench [--file PATH | --size BYTES] [--region-bytes 256KiB,1MiB,4MiB,16MiB] [--queue-depths 1,4,8]
//                     [--runs N] [--work-dir DIR] [--verify] [--on-demand]
//   tile-reader-bench --generate PATH [--size BYTES]
//   tile-reader-bench --report DIR      (combines ours-*.json and fio-*.json written by the script)
//
// --on-demand asks for each region only when it is needed, without scheduling any: every read is
// urgent and nothing is read ahead, so each one pays the whole hand-off from consumer to
// dispatcher to reader and back (the stages in the JSON say what each step costs).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/content/FileGenerator.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/JSONOutput.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/reader/TileReader.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

using namespace corvane;

// Measures how fast a tile reader delivers a file's regions, or folds saved results into one
// comparison. One option record steers the run: main either generates a file, builds a report from
// a directory, or measures, and then prints a single JSON document on standard output. A
// measurement runs each pairing of region size and queue depth several times, with a new buffer
// pool and reader for each run, and summarises the runs by median. Generated content and its
// verification share one seed, so any region can be checked from its offset alone.
constexpr std::uint64_t contentSeed = 0x7469'6c65'7265'6164ULL;  // "tileread"
// Lowest acceptable ratio of our median rate to fio's. The report compares its worst case with
// this, not an average over the cases.
constexpr double targetRatio = 0.9;

// Filled once by parseOptions and read-only afterwards. The defaults give 4 region sizes × 3 queue
// depths × 3 runs, so 36 timed passes over the file.
struct Options {
    std::optional<std::string> file;
    std::optional<std::string> generatePath;
    std::optional<std::string> reportDirectory;
    std::optional<std::string> workDirectory;
    // Size of the file to generate. It has no effect when --file names an existing one, since
    // measure then takes the length from the file system.
    std::uint64_t sizeBytes = 4ULL << 30;
    std::vector<std::int64_t> regionBytes{256 << 10, 1 << 20, 4 << 20, 16 << 20};
    std::vector<std::int64_t> queueDepths{1, 4, 8};
    int runs = 3;
    bool verify = false;
    bool onDemand = false;
};

// Takes the stream as an argument because a request for help prints to standard output, while a
// bad command line prints to standard error.
void printUsage(std::ostream& out) {
    out << "usage: tile-reader-bench [--file PATH | --size BYTES] [--region-bytes LIST] [--queue-depths LIST]\n"
        << "                         [--runs N] [--work-dir DIR] [--verify] [--on-demand]\n"
        << "       tile-reader-bench --generate PATH [--size BYTES]\n"
        << "       tile-reader-bench --report DIR\n";
}

// Ends the process with status 2, which keeps command-line mistakes apart from the status 1 that
// main returns for exceptions. std::exit does not unwind the stack, so call it only while no local
// object needs its destructor; parseOptions runs before any temporary folder exists. It also
// serves as the error callback of parsePositive.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "tile-reader-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

// Splits at commas without copying: the items are views into the caller's text, which here is argv
// and so outlives them. "1,4,8" gives three items. A trailing comma adds nothing, because the loop
// ends once the text is empty, but "1,,4" does yield an empty item in the middle. Empty text gives
// an empty list.
std::vector<std::string_view> splitList(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const auto comma = text.find(',');
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

// Reads the arguments from left to right, so a repeated option replaces its earlier value; the two
// lists are cleared before they are refilled, which also drops their defaults.
Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Captures i by reference and advances it, so the loop does not see the value again as an
        // option. Call it exactly once per option, since each call consumes one more argument.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--file") {
            options.file = std::string(value());
        } else if (arg == "--generate") {
            options.generatePath = std::string(value());
        } else if (arg == "--report") {
            options.reportDirectory = std::string(value());
        } else if (arg == "--work-dir") {
            options.workDirectory = std::string(value());
        } else if (arg == "--size") {
            options.sizeBytes = ByteSize::parse(value());
        } else if (arg == "--region-bytes") {
            options.regionBytes.clear();
            for (auto item : splitList(value())) {
                const std::uint64_t bytes = ByteSize::parse(item);
                // The upper bound, 1 TiB, also keeps the cast to a signed 64-bit value below from
                // changing the number.
                if (bytes < 1 || bytes > (1ULL << 40)) usage("region size out of range: " + std::string(item));
                options.regionBytes.push_back(static_cast<std::int64_t>(bytes));
            }
        } else if (arg == "--queue-depths") {
            options.queueDepths.clear();
            for (auto item : splitList(value()))
                options.queueDepths.push_back(tools::parsePositive(item, "queue depth", usage));
        } else if (arg == "--runs") {
            // Counts above 1000 are lowered to 1000 rather than refused. The minimum is taken in
            // 64 bits, before the narrowing to int.
            options.runs =
                static_cast<int>(std::min<std::int64_t>(tools::parsePositive(value(), "--runs", usage), 1000));
        } else if (arg == "--verify") {
            options.verify = true;
        } else if (arg == "--on-demand") {
            options.onDemand = true;
        } else {
            usage("unknown argument '" + std::string(arg) + "'");
        }
    }
    // Reached with a list option whose value is empty. Later code counts on at least one size and
    // one depth.
    if (options.regionBytes.empty() || options.queueDepths.empty()) usage("no cases to run");
    return options;
}

using corvane::tools::median;

// Writes with the same contentSeed that runCase verifies against, so a file made with --generate
// can later be passed to --file together with --verify.
FileGenerationResult generate(const std::string& path, std::uint64_t sizeBytes) {
    std::cerr << "generating " << ByteSize::format(sizeBytes) << " at " << path << "\n";
    return FileGenerator::generate(FileGenerationRequest{path, sizeBytes, contentSeed, 16 << 20});
}

// Result of one pass over the file for one region size and queue depth; measure keeps one of these
// per run.
struct CaseRun {
    double gbPerSecond = 0;
    TileReaderStatistics statistics;
    ReadBufferPages readBuffers;
    ReadStageTimings stages;
    std::uint64_t mismatchedBytes = 0;
};

// Reads every whole region of the file once, in order, through an uncached tile reader: the
// consumer schedules them all (unless on demand) and collects each as soon as it is ready.
CaseRun runCase(const std::string& path, std::uint64_t fileBytes, std::int64_t regionBytes, std::int64_t queueDepth,
                bool verify, bool onDemand) {
    // Integer division leaves out a partial region at the end: a 10 MiB file with 4 MiB regions
    // gives 2 regions, and the last 2 MiB are not read.
    const std::uint64_t regionCount = fileBytes / static_cast<std::uint64_t>(regionBytes);
    if (regionCount == 0) throw std::runtime_error("the file is smaller than one region");
    // The read-ahead window keeps every reader thread busy while the consumer collects: twice the
    // queue depth, so each reader has a region queued behind the one it reads. A wider window only
    // spreads the reads over more memory: at queue depth 1 a 32-slot window of 1 MiB regions reads
    // about a quarter slower than a 2-slot one on the machines measured. One more slot is the
    // consumer's.
    const std::int64_t readAhead = 2 * queueDepth;
    auto pool = BufferPool::create(BufferPoolConfiguration(
        readAhead + 1, regionBytes, std::max<std::int64_t>(systemPageSize(), 16384), false, false));
    // The pool's memory is faulted in when it is made, so no first-touch fault is counted as read
    // time; which pages back it is measured before the reads.
    CaseRun run;
    run.readBuffers = pool->readBufferPages();
    TileReaderConfiguration configuration;
    configuration.queueDepth = queueDepth;
    configuration.readAhead = readAhead;
    configuration.noCache = true;
    configuration.recordStageTimings = true;
    auto reader = TileReader::openPath(path, configuration, pool);

    std::vector<RegionDescriptor> regions;
    regions.reserve(regionCount);
    for (std::uint64_t i = 0; i < regionCount; ++i) {
        // The index makes each region's identifier distinct, and the offset is computed in 64
        // bits: with 4 MiB regions, region 3 starts at byte 12,582,912.
        regions.push_back(RegionDescriptor{{1, i}, i * static_cast<std::uint64_t>(regionBytes), regionBytes});
    }
    // The clock starts after the pool, the reader and the descriptors are ready, but before
    // scheduling, so work begun by schedule falls inside the measured time.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    if (!onDemand) reader->schedule(regions);
    for (const auto& region : regions) {
        auto lease = reader->acquireRegion(region);
        // Verification happens between the two clock readings, so a run with --verify reports a
        // rate that includes the cost of checking. Mismatches are only counted; they neither stop
        // the run nor change the exit status.
        if (verify) {
            const auto bytes = lease->bytes();
            run.mismatchedBytes += static_cast<std::uint64_t>(
                DeterministicContent::verify(bytes.data(), bytes.size(), contentSeed, region.offset).mismatchedBytes);
        }
        // Giving the buffer back before the next acquire means the consumer holds at most one at a
        // time, which is what the single extra slot in the pool covers.
        lease->release();
    }
    // The time is taken first, so collecting statistics and closing the reader are not charged to
    // the reads.
    const double seconds = MonotonicClock::secondsSince(start);
    run.statistics = reader->statistics();
    run.stages = reader->stageTimings();
    reader->close();
    // Counts only the bytes of whole regions, not the file's length, in decimal gigabytes: 1024
    // regions of 4 MiB in 2 seconds give 4,294,967,296 / 2 / 1e9, about 2.15 GB/s.
    run.gbPerSecond = static_cast<double>(regionCount * static_cast<std::uint64_t>(regionBytes)) / seconds / 1e9;
    return run;
}

nlohmann::json measure(const Options& options) {
    // Declared at function level because the generated file lives in this folder and must outlast
    // every run. It stays empty when --file is given.
    std::optional<TemporaryFolder> folder;
    std::string path;
    if (options.file) {
        path = *options.file;
    } else {
        folder.emplace("corvane-tile-reader-bench-", options.workDirectory.value_or(std::string{}));
        path = folder->file("content.bin");
        generate(path, options.sizeBytes);
    }
    const std::uint64_t fileBytes = std::filesystem::file_size(path);

    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<CaseRun>> results;
    // Runs form the outer loop, so each case is measured once before any is repeated. A slow spell
    // of the machine is then spread over different cases instead of hitting all runs of one.
    for (int run = 0; run < options.runs; ++run) {
        for (std::int64_t regionBytes : options.regionBytes) {
            for (std::int64_t queueDepth : options.queueDepths) {
                results[{regionBytes, queueDepth}].push_back(
                    runCase(path, fileBytes, regionBytes, queueDepth, options.verify, options.onDemand));
                std::cerr << "run " << run + 1 << " region "
                          << ByteSize::format(static_cast<std::uint64_t>(regionBytes)) << " qd " << queueDepth << ": "
                          << results[{regionBytes, queueDepth}].back().gbPerSecond << " GB/s\n";
            }
        }
    }

    nlohmann::json cases = nlohmann::json::array();
    // Walks the option lists rather than the map, so the cases appear in the order given on the
    // command line.
    for (std::int64_t regionBytes : options.regionBytes) {
        for (std::int64_t queueDepth : options.queueDepths) {
            const auto& runs = results[{regionBytes, queueDepth}];
            std::vector<double> rates;
            UncachedReadRoutes routes;
            std::uint64_t mismatched = 0;
            // Starts at 1, the top of the share's range, and keeps the worst run. The entry's
            // readBuffers, stages and latency come from the last run alone, while rates, routes
            // and mismatches cover all runs. Taking the last run with back() needs at least one
            // run per case.
            double lowestHugePageShare = 1;
            for (const auto& r : runs) {
                lowestHugePageShare = std::min(lowestHugePageShare, r.readBuffers.hugePageShare);
                rates.push_back(r.gbPerSecond);
                mismatched += r.mismatchedBytes;
                // The routes are optional in the statistics; a run without them adds nothing to
                // the sums.
                if (r.statistics.uncachedRoutes) {
                    routes.directReadCount += r.statistics.uncachedRoutes->directReadCount;
                    routes.directBytes += r.statistics.uncachedRoutes->directBytes;
                    routes.cacheDroppedReadCount += r.statistics.uncachedRoutes->cacheDroppedReadCount;
                    routes.cacheDroppedBytes += r.statistics.uncachedRoutes->cacheDroppedBytes;
                }
            }
            nlohmann::json entry{
                {"regionBytes", regionBytes},
                {"queueDepth", queueDepth},
                {"gbPerSecondRuns", rates},
                {"gbPerSecondMedian", median(rates)},
                {"uncachedRoutes", routes},
                {"readBuffers", runs.back().readBuffers},
                {"lowestHugePageShare", lowestHugePageShare},
                {"stages", runs.back().stages},
                {"latency", runs.back().statistics.latency ? nlohmann::json(*runs.back().statistics.latency)
                                                           : nlohmann::json(nullptr)}};
            // Present only with --verify, so a missing key means the bytes were not checked, while
            // 0 means they were and matched.
            if (options.verify) entry["mismatchedBytes"] = mismatched;
            cases.push_back(std::move(entry));
        }
    }
    return nlohmann::json{{"benchmark", "tile-reader"},
                          {"gitRevision", std::string(BuildInfo::gitRevision())},
                          {"file", path},
                          {"fileBytes", fileBytes},
                          {"runs", options.runs},
                          {"onDemand", options.onDemand},
                          {"cases", cases}};
}

// Bandwidth of one fio JSON result in GB/s (all jobs reported as one group).
double fioGBPerSecond(const nlohmann::json& fio) {
    // Sums over the jobs: two jobs at 1,500,000,000 bytes per second each give 3.0. A missing key
    // makes at() throw, which ends the program with status 1 instead of reporting a low rate.
    double bytesPerSecond = 0;
    for (const auto& job : fio.at("jobs")) bytesPerSecond += job.at("read").at("bw_bytes").get<double>();
    return bytesPerSecond / 1e9;
}

nlohmann::json report(const std::string& directory) {
    // ours-<regionBytes>-qd<queueDepth>-run<k>.json, fio-... and, with huge-page buffers, fiohuge-...;
    // load-... holds /proc/loadavg as the run began.
    const std::regex name(R"((ours|fio|fiohuge|load)-(\d+)-qd(\d+)-run(\d+)\.(json|txt))");
    // Samples gathered for one region size and queue depth, pooled over all run numbers.
    struct Rates {
        std::vector<double> ours, fio, fioHugePages, loadAverages, hugePageShares;
        nlohmann::json stages;
    };
    std::map<std::pair<std::int64_t, std::int64_t>, Rates> rates;
    for (const auto& item : std::filesystem::directory_iterator(directory)) {
        std::smatch match;
        // The match keeps iterators into this string, so it must be a named variable that lives as
        // long as the match is used.
        const std::string file = item.path().filename().string();
        // regex_match must cover the entire name, so other files in the directory are skipped and
        // "fiohuge" is not mistaken for "fio".
        if (!std::regex_match(file, match, name)) continue;
        std::ifstream in(item.path());
        // The run number is left out of the key, so repeated runs share an entry:
        // fio-1048576-qd4-run1.json and fio-1048576-qd4-run2.json both go to {1048576, 4}.
        const auto key = std::make_pair(std::stoll(match[2]), std::stoll(match[3]));
        // Handled before the JSON parse because these files are plain text. Only the first number,
        // the one-minute average, is read; a file that does not start with a number adds no entry.
        if (match[1] == "load") {
            double oneMinute = 0;
            if (in >> oneMinute) rates[key].loadAverages.push_back(oneMinute);
            continue;
        }
        const auto json = parseBoundedJSON<nlohmann::json>(
            readWholeFile(item.path().string(), FileReadCap{"benchmark result", 64ull << 20}));
        if (match[1] == "ours") {
            for (const auto& c : json.at("cases")) {
                for (double r : c.at("gb_per_second_runs")) rates[key].ours.push_back(r);
                rates[key].hugePageShares.push_back(c.at("lowest_huge_page_share").get<double>());
                if (c.contains("stages")) rates[key].stages = c.at("stages");
            }
        } else if (match[1] == "fio") {
            rates[key].fio.push_back(fioGBPerSecond(json));
        } else {
            rates[key].fioHugePages.push_back(fioGBPerSecond(json));
        }
    }
    nlohmann::json cases = nlohmann::json::array();
    double lowestRatio = 0;
    bool neverBelowSmallPages = true;
    double lowestHugePageShare = 1;
    bool first = true;
    // The map is ordered by region size and then queue depth, so the report's order does not
    // depend on how the directory is listed.
    for (const auto& [key, values] : rates) {
        const double ours = median(values.ours);
        const double fio = median(values.fio);
        // A zero fio rate gives ratio 0, which fails the target, where a division would give
        // infinity and pass it.
        const double ratio = fio > 0 ? ours / fio : 0;
        // The like-for-like anchor is fio with huge-page buffers when it ran.
        const double anchor = values.fioHugePages.empty() ? fio : median(values.fioHugePages);
        const double anchorRatio = anchor > 0 ? ours / anchor : 0;
        // The first case replaces the initial 0; taking the minimum from the start would leave the
        // result at 0 forever.
        lowestRatio = first ? anchorRatio : std::min(lowestRatio, anchorRatio);
        // Compares with fio on ordinary buffers even when huge-page results exist, so this
        // condition is separate from the anchor's.
        neverBelowSmallPages = neverBelowSmallPages && ratio >= 1;
        // With no recorded share the case counts as 0, which also pulls the overall lowest share
        // to 0. The check is needed because min_element on an empty range returns an end iterator
        // that must not be dereferenced.
        const double share = values.hugePageShares.empty()
                                 ? 0
                                 : *std::min_element(values.hugePageShares.begin(), values.hugePageShares.end());
        lowestHugePageShare = std::min(lowestHugePageShare, share);
        first = false;
        nlohmann::json item{{"regionBytes", key.first},
                            {"queueDepth", key.second},
                            {"oursGBPerSecond", ours},
                            {"fioGBPerSecond", fio},
                            {"ratio", ratio},
                            {"oursRuns", values.ours},
                            {"fioRuns", values.fio},
                            {"oursHugePageShare", share},
                            {"loadAverages", values.loadAverages}};
        if (!values.stages.is_null()) item["oursStages"] = values.stages;
        // Inside this branch the anchor is the huge-page median, so it can be reported under that
        // name directly.
        if (!values.fioHugePages.empty()) {
            item["fioHugePagesGBPerSecond"] = anchor;
            item["ratioHugePages"] = anchorRatio;
            item["fioHugePagesRuns"] = values.fioHugePages;
        }
        cases.push_back(std::move(item));
    }
    // Both verdicts need at least one case, which is what !first says. The target takes two
    // conditions: with ours at 9.5, fio at 8 and huge-page fio at 10, the anchor ratio 0.95 passes
    // 0.9 and the plain ratio 1.19 passes 1, so the target is met. Without huge-page results both
    // ratios are the same, and the stricter limit of 1 decides.
    return nlohmann::json{{"benchmark", "tile-reader-vs-fio"},
                          {"gitRevision", std::string(BuildInfo::gitRevision())},
                          {"cases", cases},
                          {"lowestRatio", lowestRatio},
                          {"targetRatio", targetRatio},
                          {"lowestHugePageShare", lowestHugePageShare},
                          {"neverBelowSmallPages", !first && neverBelowSmallPages},
                          {"meetsTarget", !first && lowestRatio >= targetRatio && neverBelowSmallPages}};
}

}  // namespace

// Answers a help request before parsing, so help works beside otherwise invalid arguments. If
// several modes are given, --report wins over --generate, and measuring is what remains. Exit
// status is 0 on success, 1 for an exception and 2 through usage.
int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    try {
        const Options options = parseOptions(argc, argv);
        nlohmann::json result;
        if (options.reportDirectory) {
            result = report(*options.reportDirectory);
        } else if (options.generatePath) {
            const auto generated = generate(*options.generatePath, options.sizeBytes);
            result = nlohmann::json{{"path", generated.path},
                                    {"sizeBytes", generated.sizeBytes},
                                    {"seed", generated.seed},
                                    {"elapsedSeconds", generated.elapsedSeconds}};
        } else {
            result = measure(options);
        }
        // Standard output carries just this document; progress lines and errors go to standard
        // error, so the output can be redirected straight into a JSON file.
        std::cout << JSONOutput::encoder(true).encode(result) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tile-reader-bench: " << error.what() << "\n";
        return 1;
    }
}
