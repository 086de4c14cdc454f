// One storage benchmark run: validation, opening (one file or a span of several), the cache
// decision, warm-up and measured window on the chosen engine, and the result.
#include "storage/benchmark/StorageBenchmark.hpp"

#include "platform/device/MemoryFacts.hpp"
#include "platform/device/PowerState.hpp"
#include "platform/files/UncachedFile.hpp"
#include "platform/process/CommandLine.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/JSONOutput.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/core/ThermalState.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

namespace corvane {
namespace {

// The page cache is bypassed only where the reads can really go around it: O_DIRECT on a
// descriptor twin, with the read size a multiple of the file's direct-I/O granule and buffers
// page-aligned. Otherwise the reads go through the cache and drop their pages afterwards, and
// the result says the bypass was not in effect.
BenchmarkReadPath chooseReadPath(const BenchmarkConfiguration& configuration, const std::string& name, int fd,
                                 std::optional<UncachedFile>& uncached) {
    BenchmarkReadPath path;
    path.descriptor = fd;
    // With no bypass requested, both flags stay false and routeName keeps its default
    // "page_cache", the combination spanRoute reads as a plain cached file. `uncached` stays
    // empty.
    if (!configuration.disableCache) return path;
    try {
        // The twin is built in the caller's optional because the path returned below holds only
        // its descriptor number. The optional has to outlive every read made through that path.
        uncached.emplace(UncachedFile::overDescriptor(fd, name));
    } catch (const std::exception&) {
        throw StorageCoreError::posix("fcntl(F_NOCACHE)", name, errno ? errno : EINVAL);
    }
    const DirectIOAlignment alignment = uncached->alignment();
    // The operands are ordered so that the remainders are taken only once a direct descriptor
    // exists and supported() holds. With an offset granule of 4096, a read size of 16384 fits
    // (remainder 0) and 6144 does not (remainder 2048). The page size must be a multiple of the
    // memory granule, since the buffers are page-aligned.
    const bool fits = uncached->directDescriptor() >= 0 && alignment.supported() &&
                      configuration.readSizeBytes % alignment.offset == 0 && systemPageSize() % alignment.memory == 0;
    if (fits) {
        path.descriptor = uncached->directDescriptor();
        path.bypassesCache = true;
        path.routeName = "O_DIRECT";
    } else {
        // The path keeps the ordinary descriptor set at the top, so reads still succeed at any
        // size, and the flag has the engine drop pages after each one.
        path.dropPagesAfterRead = true;
        path.routeName = "POSIX_FADV_DONTNEED";
    }
    return path;
}

// One opened file of a run, with the descriptor twin its cache route needs.
struct OpenedFile {
    sequence_file_io::FileDescriptor file;
    // The whole size, including a tail shorter than one read. measureReads sums it for the
    // reported total and divides it by the read size to find what can be read.
    std::uint64_t bytes = 0;
    std::optional<UncachedFile> uncached;
    // Borrows its descriptor from `file` or from `uncached` in this same object, so it is valid
    // only while the object lives.
    BenchmarkReadPath path;
};

// Opens read-only and takes the size from the descriptor itself, so the size belongs to the file
// actually opened even if the name is replaced meanwhile. `uncached` and `path` stay empty until
// measureReads calls chooseReadPath.
OpenedFile openFile(const std::string& name) {
    OpenedFile opened{sequence_file_io::FileDescriptor(::open(name.c_str(), O_RDONLY | O_CLOEXEC)), 0, {}, {}};
    if (opened.file.get() < 0) throw StorageCoreError::posix("open", name, errno);
    struct stat st {};
    if (::fstat(opened.file.get(), &st) != 0) throw StorageCoreError::posix("fstat", name, errno);
    // Opening a directory with O_RDONLY succeeds, so the type needs its own check.
    if (!S_ISREG(st.st_mode)) throw StorageCoreError::invalidArgument("'" + name + "' is not a regular file");
    opened.bytes = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return opened;
}

// The weakest route of a span's files: the cache is bypassed only where every file bypasses it.
std::string spanRoute(const std::deque<OpenedFile>& files) {
    // One file is enough to weaken the whole span: three files on O_DIRECT and one that drops its
    // pages give "POSIX_FADV_DONTNEED". A plain cached file outranks both.
    bool cached = false;
    bool dropped = false;
    for (const OpenedFile& f : files) {
        cached = cached || (!f.path.bypassesCache && !f.path.dropPagesAfterRead);
        dropped = dropped || f.path.dropPagesAfterRead;
    }
    return cached ? "page_cache" : dropped ? "POSIX_FADV_DONTNEED" : "O_DIRECT";
}

}  // namespace

BenchmarkReadPath::Place BenchmarkReadPath::locate(std::uint64_t spanOffset, std::uint64_t readSizeBytes) const {
    // An empty span means a single file, whose offsets are already its own.
    if (span.empty()) return {descriptor, spanOffset, dropPagesAfterRead};
    const std::uint64_t block = spanOffset / readSizeBytes;
    // Finds the first file starting after the block; the one before it holds the block. Files of 3
    // and 5 reads have firstBlock 0 and 3. At 4096 bytes a read, span offset 16384 is block 4, so
    // the search runs to the end, steps back to the second file and yields offset (4 - 3) * 4096 =
    // 4096. The first entry starts at block 0, so there is always an entry to step back to.
    auto after = std::upper_bound(span.begin(), span.end(), block,
                                  [](std::uint64_t b, const SpanFile& file) { return b < file.firstBlock; });
    const SpanFile& file = *std::prev(after);
    return {file.descriptor, (block - file.firstBlock) * readSizeBytes, file.dropPagesAfterRead};
}

void StorageBenchmark::refuseEmptyWindow(const ReadAccounting& accounting) {
    // measureReads leaves this check to its caller, so a caller that can use an empty window may
    // skip it.
    if (accounting.readCount < 1)
        throw StorageCoreError::invalidArgument(
            "no reads completed in the measured window" +
            (accounting.firstError ? "; first error: " + *accounting.firstError : std::string()) +
            ". Increase --duration or reduce --warmup.");
}

StorageBenchmark::MeasuredReads StorageBenchmark::measureReads(const BenchmarkConfiguration& configuration,
                                                               const WarningSink& warning) {
    configuration.validate();
    // Every file stays open (and its direct twin alive) for the whole run.
    std::deque<OpenedFile> files;
    std::uint64_t largestFile = 0;
    std::uint64_t totalBytes = 0;
    for (const std::string& name : configuration.paths()) {
        files.push_back(openFile(name));
        largestFile = std::max(largestFile, files.back().bytes);
        totalBytes += files.back().bytes;
    }
    // Checking the largest size lets a span contain files too small for a single read; those are
    // left out further down.
    configuration.validateForFile(largestFile);
    const auto readSize = static_cast<std::uint64_t>(configuration.readSizeBytes);

    BenchmarkReadPath readPath;
    std::uint64_t fileSizeBytes = files.front().bytes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        OpenedFile& f = files[i];
        // Runs after all files are in the deque, so each descriptor twin is created in the element
        // that keeps it until the engine has returned.
        f.path = chooseReadPath(configuration, configuration.paths()[i], f.file.get(), f.uncached);
    }
    if (files.size() == 1) {
        readPath = files.front().path;
    } else {
        std::uint64_t blocks = 0;
        readPath = files.front().path;
        // The path copied from the first file describes that file alone, so the route and the
        // bypass flag are replaced by those of the whole span.
        readPath.routeName = spanRoute(files);
        readPath.bypassesCache = readPath.routeName == "O_DIRECT";
        for (const OpenedFile& f : files) {
            const std::uint64_t fileBlocks = f.bytes / readSize;
            // A file shorter than one read adds no blocks. Leaving it out keeps firstBlock
            // strictly increasing, which the search in locate relies on.
            if (fileBlocks == 0) continue;
            readPath.span.push_back({f.path.descriptor, blocks, fileBlocks, f.path.dropPagesAfterRead});
            // The division drops each file's tail: 10000 bytes at 4096 a read give 2 blocks, and
            // the last 1808 bytes are never addressed.
            blocks += fileBlocks;
        }
        // The engines read the span as one run of whole reads.
        fileSizeBytes = blocks * readSize;
    }
    MeasuredReads measured;
    measured.physicalMemoryBytes = physicalMemoryBytes();
    if (warning) {
        if (auto text = CacheConfounding::warning(totalBytes, measured.physicalMemoryBytes, configuration.disableCache))
            warning(*text);
    }
    measured.thermalStart = ThermalState::currentName();

    // The clock starts after opening, route choice and the warning, so none of them uses up
    // warm-up time. With a 2 s warm-up and a 10 s duration, measureStart lies 2 s and deadline 12
    // s after this point.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const std::uint64_t measureStart = start + MonotonicClock::nanoseconds(configuration.warmupSeconds);
    const std::uint64_t deadline = measureStart + MonotonicClock::nanoseconds(configuration.durationSeconds);
    measured.accounting = configuration.mode == IOMode::dispatchio
                              ? runDispatchIO(configuration, readPath, fileSizeBytes, measureStart, deadline)
                              : runPread(configuration, readPath, fileSizeBytes, measureStart, deadline);
    // Read once the engine has returned, so reads still in flight at the deadline count and the
    // value can exceed durationSeconds. Throughput has to use this figure, not the configured one.
    measured.measuredSeconds = MonotonicClock::secondsBetween(measureStart, MonotonicClock::nowNanoseconds());
    measured.thermalEnd = ThermalState::currentName();
    measured.totalBytes = totalBytes;
    // For a single file fileSizeBytes still includes the tail, which this division drops; for a
    // span it is already a whole number of reads.
    measured.blockCount = fileSizeBytes / readSize;
    measured.bypassesCache = readPath.bypassesCache;
    measured.route = readPath.routeName;
    return measured;
}

BenchmarkResult StorageBenchmark::run(const BenchmarkConfiguration& configuration, const WarningSink& warning) {
    MeasuredReads measured = measureReads(configuration, warning);
    ReadAccounting& accounting = measured.accounting;
    // Must come before the latency summary, so that an empty window is reported with the first
    // read error instead of as missing samples.
    refuseEmptyWindow(accounting);
    // The samples are moved out, so accounting.latencySamplesNs must not be used after this; the
    // counters read further down are untouched.
    auto latency = LatencyStatistics::summarize(std::move(accounting.latencySamplesNs));
    if (!latency) throw StorageCoreError::invalidArgument("no latency samples were recorded");
    const auto memory = MemoryUsage::current();

    BenchmarkResult result;
    result.timestamp = JSONOutput::timestamp(std::chrono::system_clock::now());
    result.gitRevision = std::string(BuildInfo::gitRevision());
    result.device = DeviceInfo::capture();
    result.os = OSInfo::current();
    // Describes the storage under configuration.path only, even when morePaths names further
    // files.
    result.storage = StorageInfo::capture(configuration.path);

    result.runtime.version = std::string(BuildInfo::version());
    result.runtime.ioMode = std::string(rawValue(configuration.mode));
    result.runtime.workerModel = describeWorkers(configuration);
    result.runtime.thermalStateStart = measured.thermalStart;
    result.runtime.thermalStateEnd = measured.thermalEnd;
    result.runtime.lowPowerModeEnabled = lowPowerModeEnabled();
    result.runtime.commandLine = processArguments();

    auto& w = result.workload;
    w.path = configuration.path;
    w.morePaths = configuration.morePaths;
    w.fileSizeBytes = measured.totalBytes;
    w.readSizeBytes = configuration.readSizeBytes;
    w.queueDepth = configuration.queueDepth;
    w.durationSeconds = configuration.durationSeconds;
    w.warmupSeconds = configuration.warmupSeconds;
    w.pattern = std::string(rawValue(configuration.pattern));
    w.mode = std::string(rawValue(configuration.mode));
    w.dispatchioChannels = std::string(rawValue(configuration.dispatchIOChannels));
    // Reports what happened, not what was asked: a requested bypass that fell back to dropping
    // pages appears as pageCache here, while cacheBypassRequested stays true and cacheRoute names
    // the fallback.
    const CacheMode effective = measured.bypassesCache ? CacheMode::noCache : CacheMode::pageCache;
    w.cacheMode = std::string(rawValue(effective));
    w.cacheNote = std::string(cacheModeNote(effective));
    w.cacheConfoundedRisk = CacheConfounding::isAtRisk(measured.totalBytes, measured.physicalMemoryBytes);
    w.seed = configuration.seed;
    w.verify = configuration.verify;
    w.verifySampleInterval = configuration.verifySampleInterval;
    w.blockCount = measured.blockCount;
    // Can be less than fileSizeBytes, because tails are not counted: one 10000-byte file at 4096 a
    // read gives 8192.
    w.addressableBytes = w.blockCount * static_cast<std::uint64_t>(configuration.readSizeBytes);
    w.cacheBypassRequested = configuration.disableCache;
    w.cacheRoute = measured.route;

    // Without a snapshot the two resident figures keep their defaults and the run still succeeds.
    if (memory) {
        result.memory.peakResidentBytes = memory->peakResidentBytes;
        result.memory.residentBytesAtEnd = memory->residentBytes;
    }
    result.memory.readBuffers = accounting.readBuffers;
    result.io =
        makeIOReport(accounting.readCount, accounting.bytesRequested, accounting.bytesRead, accounting.shortReadCount,
                     accounting.errorCount, accounting.firstError, measured.measuredSeconds);
    result.latency = *latency;
    result.correctness =
        makeCorrectnessReport(configuration.verify, accounting.verifiedReadCount, accounting.verification.comparedBytes,
                              accounting.verification.mismatchedBytes, accounting.verification.firstMismatchOffset,
                              accounting.shortReadCount, accounting.errorCount);
    return result;
}

}  // namespace corvane
