// Decode throughput of coded weights: loads samples of BF16 high planes and scale planes from
// coded files (generated, or given with --file), checks one decoded pass of each against a
// reference, runs the benchmark arms over 1..N workers and writes the "coded-decode-throughput"
// report. Prints a JSON summary beside the anchor: libzstd's own single-thread
// ZSTD_decompressDCtx loop over the same frames in this run, with medians over --runs.
//
//   coded-decode-throughput [--file PATH]... [--megabytes N] [--directory DIR] [--seed N]
//                           [--planes bf16-high-plane,scale-plane] [--arms pool,...]
//                           [--workers N] [--seconds S] [--runs N] [--maximum-input-bytes B]
//                           [--out PATH] [--keep]
//
// Without --file a file of N MiB of synthetic BF16 weights (groups of an 8 MiB BF16 region
// and a 1 MiB bytes region) is written to DIR and removed afterwards unless --keep is given.
// N workers default to the machine's physical cores.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/concurrency/NamedThread.hpp"
#include "platform/device/CpuTopology.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/JSONText.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ThermalState.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"
#include "weight-coding/throughput/QualityOfServiceClass.hpp"
#include "weight-coding/throughput/SampleVerification.hpp"
#include "weight-coding/throughput/ThreadClock.hpp"
#include "weight-coding/throughput/ThroughputReport.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"

namespace {

using namespace corvane;
using namespace corvane::CodedDecodeThroughput;
using nlohmann::json;

// Settings of one run. An empty file list is what selects the generated file, and the plane and
// arm lists start out complete, so leaving out a flag means running them all.
struct Options {
    std::vector<std::string> files;
    std::uint64_t megabytes = 32;
    std::string directory = std::filesystem::temp_directory_path().string();
    std::uint64_t seed = 1;
    std::vector<Plane> planes{allPlanes.begin(), allPlanes.end()};
    std::vector<Arm> arms{allArms.begin(), allArms.end()};
    std::int64_t workers = 0;  // 0: physical cores
    double seconds = 0.5;
    int runs = 3;
    // 256 shifted left by 20 bits is 268,435,456 bytes, or 256 MiB.
    std::uint64_t maximumInputBytes = 256ull << 20;
    std::string out;
    bool keep = false;
};

// Splits at commas and drops empty items, so "pool,,threads" gives two names. Text with nothing
// but commas gives an empty list, which parse refuses for planes and arms.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// Reads flag and value pairs from left to right. A repeated flag replaces its earlier value,
// except --file, which adds another path. Problems are thrown, and main turns them into the usage
// text and status 2.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // The only flag without a value, so it must be handled before the check that another
        // argument follows.
        if (flag == "--keep") {
            options.keep = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--file") {
            options.files.push_back(value);
        } else if (flag == "--megabytes") {
            options.megabytes = std::stoull(value);
        } else if (flag == "--directory") {
            options.directory = value;
        } else if (flag == "--seed") {
            options.seed = std::stoull(value);
        } else if (flag == "--planes") {
            // A given list replaces the default one. Without the clear, the named planes would be
            // added to the full set and run twice.
            options.planes.clear();
            for (const std::string& name : splitList(value)) {
                const auto plane = planeNamed(name);
                if (!plane) throw std::invalid_argument("unknown plane '" + name + "'");
                options.planes.push_back(*plane);
            }
        } else if (flag == "--arms") {
            options.arms.clear();
            for (const std::string& name : splitList(value)) {
                const auto arm = armNamed(name);
                if (!arm) throw std::invalid_argument("unknown arm '" + name + "'");
                options.arms.push_back(*arm);
            }
        } else if (flag == "--workers") {
            options.workers = std::stoll(value);
        } else if (flag == "--seconds") {
            options.seconds = std::stod(value);
        } else if (flag == "--runs") {
            options.runs = std::stoi(value);
        } else if (flag == "--maximum-input-bytes") {
            options.maximumInputBytes = ByteSize::parse(value);
        } else if (flag == "--out") {
            options.out = value;
        } else {
            throw std::invalid_argument("unknown flag " + flag);
        }
    }
    // The limits are checked after the loop, so they hold for defaults and given values alike.
    // Zero megabytes would plan a file without groups, and zero runs would leave no rates to take
    // a median of.
    if (options.megabytes < 1) throw std::invalid_argument("--megabytes must be at least 1");
    if (options.runs < 1) throw std::invalid_argument("--runs must be at least 1");
    if (options.planes.empty() || options.arms.empty()) throw std::invalid_argument("no plane or no arm to run");
    return options;
}

// The reference of a given file: its decoded bytes read through the range reader group by
// group, every group's SHA-256 checked against the table.
class GroupCheckedReference {
public:
    // The reader is built from the open file and the resources, so both must exist first. Members
    // are initialised in the order they are declared below, and changing that order would hand the
    // reader unfinished objects.
    explicit GroupCheckedReference(const std::string& path)
        : file_(sequence_file_io::openFile(path, O_RDONLY)),
          resources_(CodedStagingBudget{1, 1, 1}, QoSClass::userInitiated),
          reader_(file_.get(), path, resources_, CodedReadPath::deterministic, CodedDigestPolicy::verifyGroupDigests) {}

    // Finds the group that holds the decoded offset and copies the chunk out of that group's
    // decoded bytes. One group is kept, so chunks asked for in file order decode each group once,
    // while jumping between groups decodes again at each change.
    void operator()(std::uint64_t offset, std::span<std::uint8_t> out) {
        const CodedRegionFile& tables = reader_.file();
        const std::size_t group = tables.groupIndex(offset);
        const CodedGroup& entry = tables.groups.at(group);
        if (group != cachedGroup_) {
            // The buffer gets the group's full decoded length first, because the reader writes
            // straight into it. Its index 0 stands for the group's decodedOffset, which is why the
            // copy below subtracts that value.
            cached_.assign(entry.decodedLength, 0);
            reader_.readDecodedRange(file_.get(), entry.decodedOffset, static_cast<std::int64_t>(entry.decodedLength),
                                     reinterpret_cast<std::byte*>(cached_.data()));
            cachedGroup_ = group;
        }
        // A chunk never crosses a group.
        std::copy_n(cached_.begin() + static_cast<std::ptrdiff_t>(offset - entry.decodedOffset), out.size(),
                    out.begin());
    }

private:
    sequence_file_io::FileDescriptor file_;
    CodedDecodeResources resources_;
    CodedRangeReader reader_;
    // Starts at an index that no real group has, so the first call decodes instead of using the
    // empty buffer.
    std::size_t cachedGroup_ = SIZE_MAX;
    std::vector<std::uint8_t> cached_;
};

// Both rates share one byte count and differ in the time they divide by. The cpu rate leaves out
// time in which the thread was waiting, so a busy machine lowers it less than the wall rate.
struct Rates {
    double wall = 0;  // decoded GB per wall second
    double cpu = 0;   // decoded GB per second of the thread's processor time
};

// libzstd alone: one heap decoding context decompressing every frame of the sample in order,
// pass after pass, until `seconds` have passed; with `interleave`, BF16 high planes are also
// woven with their low planes as the benchmark's copy-out does. Rates count the chunks'
// decoded bytes, like the arms.
Rates libzstdLoopOnThisThread(const Sample& sample, double seconds, bool interleave) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) throw std::runtime_error("ZSTD_createDCtx failed");
    // Room for the largest chunk this loop can take: 131,072 decoded bytes, or one plane of
    // 65,536. The wanted size is passed to libzstd as the capacity, so a sample with larger chunks
    // would need larger buffers here.
    std::vector<std::uint8_t> plane(65536), output(131072);
    const bool high = sample.plane() == Plane::bf16HighPlane;
    std::uint64_t bytes = 0;
    std::size_t failures = 0;
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const std::uint64_t cpuStart = threadProcessorNanoseconds();
    // The body runs at least once, and the time is checked only between passes. The count
    // therefore covers whole passes, and a large sample can run past the requested seconds.
    do {
        for (const Sample::Chunk& chunk : sample.chunks()) {
            const std::uint8_t* frame = sample.buffer() + chunk.bufferOffset;
            const auto decoded = static_cast<std::size_t>(chunk.decodedBytes);
            // A BF16 value has two bytes and the frame holds only the high ones, so a chunk of
            // 131,072 decoded bytes yields 65,536 from its frame. Other planes decode to their
            // full size.
            const std::size_t want = high ? decoded / 2 : decoded;
            std::uint8_t* target = high ? plane.data() : output.data();
            // One comparison catches both a short result and a libzstd error, since error codes
            // come back as size_t values close to the maximum. Failures are counted rather than
            // thrown, so the context is freed before the exception leaves the function.
            if (ZSTD_decompressDCtx(context, target, want, frame, static_cast<std::size_t>(chunk.frameBytes)) != want) {
                ++failures;
            }
            // The low plane lies in the sample buffer right behind the compressed frame, so its
            // address is the frame start plus the frame length. Both planes have the same number
            // of bytes.
            if (high && interleave)
                corvane_interleave_planes(output.data(), plane.data(), frame + chunk.frameBytes, want);
            // Adds the full chunk size even when only the high plane was produced, which keeps the
            // rate on the same base as the arms.
            bytes += decoded;
        }
    } while (MonotonicClock::secondsSince(start) < seconds);
    // Both clocks are read before the context is freed, so the clean-up isn't part of the rates.
    const double wall = MonotonicClock::secondsSince(start);
    const double cpu = static_cast<double>(threadProcessorNanoseconds() - cpuStart) / 1e9;
    ZSTD_freeDCtx(context);
    if (failures != 0) throw std::runtime_error("libzstd failed to decode a frame of the sample");
    return {gigabytesPerSecond(bytes, wall), gigabytesPerSecond(bytes, cpu)};
}

// The anchor loop runs on a thread of its own at the arms' class, so that on a busy machine it
// competes for the processor with the same priority as the decode workers it is compared with.
Rates libzstdLoop(const Sample& sample, double seconds, bool interleave) {
    // The thread fills these two variables and this function reads them only after the join, so
    // they need no lock.
    Rates rates;
    std::exception_ptr error;
    NamedThread anchor(ThreadOptions{"corvane.coded.bench.anchor", 0, armQualityOfService}, [&] {
        try {
            // An exception must not leave the thread's function, so it is stored here and thrown
            // again on the calling thread after the join.
            rates = libzstdLoopOnThisThread(sample, seconds, interleave);
        } catch (...) {
            error = std::current_exception();
        }
    });
    anchor.join();
    if (error) std::rethrow_exception(error);
    return rates;
}

using corvane::tools::median;

// Gives 0 when the anchor is 0 or missing, so that no infinity or NaN gets into the JSON report.
double ratio(double ours, double anchor) { return anchor > 0 ? ours / anchor : 0; }

// The median of the run-by-run ratios ours[r] / (scale x anchor[r]), which keeps slow drifts of a
// shared machine out of the comparison; the ratio of the medians when runs are missing.
double medianRatio(const std::vector<double>& ours, const std::vector<double>& anchor, double scale = 1) {
    // The lengths differ when an arm failed in some run. Index r would then no longer mean the
    // same run in both lists, so pairing them would compare unrelated moments.
    if (ours.size() != anchor.size()) return ratio(median(ours), scale * median(anchor));
    std::vector<double> ratios;
    // The scale is the worker count when scaling is judged: 12 GB/s with 4 workers against 4 GB/s
    // with one gives 12 / (4 x 4) = 0.75 of linear.
    for (std::size_t r = 0; r < ours.size(); ++r) ratios.push_back(ratio(ours[r], scale * anchor[r]));
    return median(ratios);
}

// What asking for the arms' class achieves for a thread of this process.
json qualityOfServiceProbe() {
    // Set by the probe thread and read after its join. If it is still empty then, the report gets
    // a JSON null in place of the table.
    std::optional<QoSOutcome> outcome;
    NamedThread probe(ThreadOptions{"corvane.coded.bench.probe", 0, armQualityOfService},
                      [&outcome] { outcome = currentQualityOfServiceOutcome(); });
    probe.join();
    if (!outcome) return nullptr;
    return {{"requested", qualityOfServiceName(qualityOfServiceClass(outcome->requested))},
            {"requested_nice", outcome->requestedNice},
            {"effective_nice", outcome->effectiveNice},
            {"took_effect", outcome->tookEffect},
            {"note", "classes are nice levels here: lowering always works, raising only where permitted"}};
}

// Plans groups of up to 8 MiB until the requested size is reached, then writes them. For 20 MiB
// the steps are 8, 8 and 4.
std::string generateFile(const Options& options) {
    std::vector<CodedGroupPlan> groups;
    for (std::uint64_t done = 0; done < options.megabytes; done += 8) {
        const std::uint64_t mib = std::min<std::uint64_t>(8, options.megabytes - done);
        // A shift by 20 turns MiB into bytes, and a shift by 17 gives an eighth of that: 8 MiB of
        // BF16 comes with 1 MiB of bytes, and a last group of 4 MiB with 512 KiB.
        groups.push_back({{{CodedTransform::bf16HighPlane, mib << 20}, {CodedTransform::bytes, mib << 17}}});
    }
    // The process id in the name keeps two runs in the same directory from writing to one file.
    std::string path = options.directory + "/coded-decode-throughput-" + std::to_string(::getpid()) +
                       std::string(CodedRegionFormat::fileExtension);
    // The content depends on the seed, and the check after loading builds its reference from the
    // same seed. The two calls must stay in step.
    writeCodedRegionFile(path, groups, syntheticBF16Content(options.seed));
    return path;
}

// The two lists grow together, one entry each for a path and plane that was loaded and checked
// without an exception.
struct Loaded {
    std::vector<std::unique_ptr<Sample>> samples;
    std::vector<SampleVerification> verifications;
};

// Tries each plane of each file on its own. A failure is printed, the first one is kept for the
// report, and the loop goes on. The failed pair adds no sample, so it isn't benchmarked either.
Loaded loadAndVerify(const Options& options, const std::vector<std::string>& paths, bool generated,
                     std::optional<std::string>& firstError) {
    Loaded loaded;
    for (const std::string& path : paths) {
        std::unique_ptr<GroupCheckedReference> fileReference;
        for (Plane plane : options.planes) {
            try {
                const sequence_file_io::FileDescriptor file = sequence_file_io::openFile(path, O_RDONLY);
                auto sample =
                    std::make_unique<Sample>(Sample::load(file.get(), path, plane, options.maximumInputBytes));
                if (generated) {
                    loaded.verifications.push_back(
                        verifySample(*sample, syntheticBF16Content(options.seed),
                                     "the generator's content (seed " + std::to_string(options.seed) + ")"));
                } else {
                    // Created on first use and kept for the remaining planes of this file. It sits
                    // inside the try, so a file that can't be opened is reported like any other
                    // failure.
                    if (!fileReference) fileReference = std::make_unique<GroupCheckedReference>(path);
                    // std::ref hands over the reference object itself instead of a copy, so its
                    // cached group carries on between chunks and planes.
                    loaded.verifications.push_back(verifySample(
                        *sample, std::ref(*fileReference),
                        "the file's decoded bytes read through the range reader with every group's SHA-256 checked"));
                }
                loaded.samples.push_back(std::move(sample));
            } catch (const std::exception& error) {
                std::cerr << "coded-decode-throughput: " << error.what() << "\n";
                if (!firstError) firstError = error.what();
            }
        }
    }
    return loaded;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: coded-decode-throughput [--file PATH]... [--megabytes N] [--directory DIR] [--out FILE] "
                     "[--keep]\n       [--arms LIST] [--planes LIST] [--workers N] [--runs N] [--seconds S] [--seed N] "
                     "[--maximum-input-bytes N]\n";
        return 0;
    }
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& error) {
        std::cerr
            << "coded-decode-throughput: " << error.what() << "\n"
            << "usage: coded-decode-throughput [--file PATH]... [--megabytes N] [--directory DIR] [--seed N]\n"
               "         [--planes bf16-high-plane,scale-plane] [--arms pool,pool-private-input,threads,c-pthreads]\n"
               "         [--workers N] [--seconds S] [--runs N] [--maximum-input-bytes B] [--out PATH] [--keep]\n";
        return 2;
    }

    const CpuTopology topology = CpuTopology::read();
    // Falls back to the topology's count of performance cores when the number of physical cores
    // isn't known.
    const std::int64_t physicalCores = topology.physicalCores.value_or(topology.performanceCoresForWork());
    const std::int64_t maximumWorkers = options.workers > 0 ? options.workers : physicalCores;

    // Declared outside the try so that the clean-up at the end can still find the file after an
    // exception.
    std::string generatedPath;
    int exitCode = 0;
    try {
        const bool generated = options.files.empty();
        if (generated) generatedPath = generateFile(options);
        const std::vector<std::string> paths = generated ? std::vector<std::string>{generatedPath} : options.files;
        // Read before any decoding, so it shows the state the machine was in before this run put
        // load on it.
        const std::string thermalStateStart(ThermalState::currentName());

        std::optional<std::string> firstError;
        Loaded loaded = loadAndVerify(options, paths, generated, firstError);
        // The measuring calls work on the loaded samples alone, so the file can go before they
        // start. Clearing the path keeps the clean-up at the end from removing it a second time.
        if (!generatedPath.empty() && !options.keep) {
            std::filesystem::remove(generatedPath);
            generatedPath.clear();
        }

        // Pool results are kept in both lists, here in full and below in the form shared by all
        // arms. The other arms appear only in the second list.
        std::vector<Measurement> measurements;
        std::vector<ArmMeasurement> armMeasurements;
        // Per sample: anchor rates and, per arm and worker count, the rates of every run.
        std::vector<std::vector<double>> anchors(loaded.samples.size()), anchorsInterleaved(loaded.samples.size()),
            anchorsCpu(loaded.samples.size()), poolSingleCpu(loaded.samples.size());
        std::vector<std::map<std::pair<Arm, std::int64_t>, std::vector<double>>> rates(loaded.samples.size());
        // Runs form the outer loop, so each run measures a sample's anchors and then its arms
        // close together in time. Index r in the rate lists then belongs to the same stretch,
        // which medianRatio relies on.
        for (int run = 0; run < options.runs; ++run) {
            for (std::size_t s = 0; s < loaded.samples.size(); ++s) {
                const Sample& sample = *loaded.samples[s];
                const Rates anchor = libzstdLoop(sample, options.seconds, false);
                anchors[s].push_back(anchor.wall);
                anchorsCpu[s].push_back(anchor.cpu);
                anchorsInterleaved[s].push_back(libzstdLoop(sample, options.seconds, true).wall);
                for (std::int64_t workers = 1; workers <= maximumWorkers; ++workers) {
                    for (Arm arm : options.arms) {
                        // Each arm and worker count fails alone. The failed run adds no rate, so
                        // that list ends up shorter than the anchor's, and the other combinations
                        // still run.
                        try {
                            ArmMeasurement result;
                            if (arm == Arm::pool) {
                                measurements.push_back(measure(sample, workers, false, armQualityOfService,
                                                               options.seconds, 2 * options.seconds));
                                // This reference points into the vector and holds only until the
                                // next push_back, so it must not be kept beyond this iteration.
                                const Measurement& m = measurements.back();
                                result = armMeasurement(arm, m);
                                if (workers == 1) {
                                    // The per-chunk figure is in microseconds: 50 for each of
                                    // 20,000 chunks makes 1,000,000, which is 1 second of job
                                    // time.
                                    const double jobCpuSeconds =
                                        m.perChunk.jobCPUUs * static_cast<double>(m.chunksDecoded) / 1e6;
                                    poolSingleCpu[s].push_back(gigabytesPerSecond(m.decodedBytes, jobCpuSeconds));
                                }
                            } else {
                                result = measureArm(arm, sample, workers, options.seconds);
                            }
                            // The rate is copied out before the next statement moves the result
                            // away, so these two lines can't be swapped.
                            rates[s][{arm, workers}].push_back(result.decodedGBPerSecond);
                            armMeasurements.push_back(std::move(result));
                        } catch (const std::exception& error) {
                            std::cerr << "coded-decode-throughput: " << rawValue(arm) << " with " << workers
                                      << " workers: " << error.what() << "\n";
                            if (!firstError) firstError = error.what();
                        }
                    }
                }
            }
        }

        json summary = json::array();
        for (std::size_t s = 0; s < loaded.samples.size(); ++s) {
            const Sample& sample = *loaded.samples[s];
            const double anchor = median(anchors[s]);
            const double anchorInterleaved = median(anchorsInterleaved[s]);
            json arms = json::object();
            for (Arm arm : options.arms) {
                // The loop above always starts at one worker, so this base is measured whatever
                // --workers says. If each run of it failed, the lookup adds an empty list. Entries
                // of a std::map don't move, so the reference stays valid while the loop below
                // looks up others.
                const std::vector<double>& single = rates[s][{arm, 1}];
                json table = json::array();
                for (std::int64_t workers = 1; workers <= maximumWorkers; ++workers) {
                    const std::vector<double>& these = rates[s][{arm, workers}];
                    // A scaling of 1 means that n workers decode n times as much as one. The row
                    // for one worker compares the list with itself.
                    table.push_back({{"workers", workers},
                                     {"decoded_gb_per_second", median(these)},
                                     {"scaling_to_linear", medianRatio(these, single, static_cast<double>(workers))}});
                }
                arms[std::string(rawValue(arm))] = {
                    {"ratio_1_worker_to_libzstd", medianRatio(single, anchors[s])},
                    {"ratio_1_worker_to_libzstd_with_interleave", medianRatio(single, anchorsInterleaved[s])},
                    {"by_workers", table}};
            }
            // The figures by processor time exist only for the pool with one worker, and their
            // list stays empty when --arms leaves the pool out.
            summary.push_back({{"plane", std::string(rawValue(sample.plane()))},
                               {"path", sample.sourcePath()},
                               {"chunks", sample.chunkCount()},
                               {"decoded_bytes", sample.decodedBytes()},
                               {"stored_bytes", sample.storedBytes()},
                               {"libzstd_decompress_dctx_gb_per_second", anchor},
                               {"libzstd_with_interleave_gb_per_second", anchorInterleaved},
                               {"libzstd_gb_per_cpu_second", median(anchorsCpu[s])},
                               {"pool_1_worker_gb_per_job_cpu_second", median(poolSingleCpu[s])},
                               {"ratio_pool_1_worker_to_libzstd_by_cpu", medianRatio(poolSingleCpu[s], anchorsCpu[s])},
                               {"arms", arms}});
        }

        Workload workload;
        workload.source =
            generated ? "generated: " + std::to_string(options.megabytes) +
                            " MiB of synthetic BF16 weights in 8 MiB groups with a 1 MiB bytes region each, seed " +
                            std::to_string(options.seed)
                      : "files given on the command line";
        // Repeats the worker counts of the measuring loop, so both loops need the same bounds for
        // the report to describe what was run.
        for (std::int64_t workers = 1; workers <= maximumWorkers; ++workers) workload.workers.push_back(workers);
        workload.minimumSeconds = options.seconds;
        workload.maximumSeconds = 2 * options.seconds;
        workload.maximumInputBytes = options.maximumInputBytes;
        // The probe starts its thread here, after the measurements, so it takes no processor time
        // from them.
        workload.statistics = std::map<std::string, json>{
            {"runs", options.runs},
            {"physical_cores", physicalCores},
            {"quality_of_service", qualityOfServiceProbe()},
            {"medians", summary},
            {"anchor",
             "libzstd's own single-thread ZSTD_decompressDCtx loop over the same frames in the same run; "
             "the interleave variant also weaves BF16 low planes as the arms do"}};

        // These are borrowed pointers. The samples stay owned by loaded, which must outlive the
        // call to writeReport.
        std::vector<const Sample*> samples;
        for (const auto& sample : loaded.samples) samples.push_back(sample.get());
        const std::string report = writeReport(samples, measurements, workload, thermalStateStart, firstError,
                                               armMeasurements, loaded.verifications);
        // The full report is saved before the short summary is built from it, so a failure in the
        // steps below leaves the file in place.
        if (!options.out.empty()) writeFileAtomically(options.out, report);

        // The verdict is read back from the report text instead of being worked out again, so the
        // printed summary and the exit status agree with the report.
        const json parsed = parseBoundedJSON<json>(report);
        json printed = {{"report", options.out.empty() ? json(nullptr) : json(options.out)},
                        {"physical_cores", physicalCores},
                        {"runs", options.runs},
                        {"seconds", options.seconds},
                        {"correctness", parsed["correctness"]["status"]},
                        {"verified_bytes", parsed["correctness"]["verified_bytes"]},
                        {"throughput_is_result", parsed["correctness"]["throughput_is_result"]},
                        {"samples", summary}};
        std::cout << jsonText(printed, JSONTextStyle{true, false}) << "\n";
        // A status other than "passed" makes the tool return 1, even though the report and the
        // summary have already been given out.
        if (parsed["correctness"]["status"] != "passed") exitCode = 1;
    } catch (const std::exception& error) {
        std::cerr << "coded-decode-throughput: " << error.what() << "\n";
        exitCode = 1;
    }
    // Takes effect when an exception came between generating the file and the earlier removal. In
    // the normal course the path is already empty here.
    if (!generatedPath.empty() && !options.keep) std::filesystem::remove(generatedPath);
    return exitCode;
}
