// One storage benchmark run: validation, opening, the cache decision, warm-up and measured
// window on the chosen engine, and the result.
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

#include <cerrno>
#include <chrono>
#include <optional>

namespace corvane {
namespace {

// The page cache is bypassed only where the reads can really go around it: O_DIRECT on a
// descriptor twin, with the read size a multiple of the file's direct-I/O granule and buffers
// page-aligned. Otherwise the reads go through the cache and drop their pages afterwards, and
// the result says the bypass was not in effect.
BenchmarkReadPath chooseReadPath(const BenchmarkConfiguration& configuration, int fd,
                                 std::optional<UncachedFile>& uncached) {
    BenchmarkReadPath path;
    path.descriptor = fd;
    if (!configuration.disableCache) return path;
    try {
        uncached.emplace(UncachedFile::overDescriptor(fd, configuration.path));
    } catch (const std::exception&) {
        throw StorageCoreError::posix("fcntl(F_NOCACHE)", configuration.path, errno ? errno : EINVAL);
    }
    const DirectIOAlignment alignment = uncached->alignment();
    const bool fits = uncached->directDescriptor() >= 0 && alignment.supported() &&
                      configuration.readSizeBytes % alignment.offset == 0 && systemPageSize() % alignment.memory == 0;
    if (fits) {
        path.descriptor = uncached->directDescriptor();
        path.bypassesCache = true;
        path.routeName = "O_DIRECT";
    } else {
        path.dropPagesAfterRead = true;
        path.routeName = "POSIX_FADV_DONTNEED";
    }
    return path;
}

}  // namespace

BenchmarkResult StorageBenchmark::run(const BenchmarkConfiguration& configuration, const WarningSink& warning) {
    configuration.validate();
    const sequence_file_io::FileDescriptor file(::open(configuration.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw StorageCoreError::posix("open", configuration.path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw StorageCoreError::posix("fstat", configuration.path, errno);
    if (!S_ISREG(st.st_mode))
        throw StorageCoreError::invalidArgument("'" + configuration.path + "' is not a regular file");
    const std::uint64_t fileSizeBytes = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    configuration.validateForFile(fileSizeBytes);

    std::optional<UncachedFile> uncached;
    const BenchmarkReadPath readPath = chooseReadPath(configuration, file.get(), uncached);
    const std::uint64_t physicalMemory = physicalMemoryBytes();
    if (warning) {
        if (auto text = CacheConfounding::warning(fileSizeBytes, physicalMemory, configuration.disableCache))
            warning(*text);
    }
    const std::string thermalStart(ThermalState::currentName());

    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const std::uint64_t measureStart = start + MonotonicClock::nanoseconds(configuration.warmupSeconds);
    const std::uint64_t deadline = measureStart + MonotonicClock::nanoseconds(configuration.durationSeconds);
    ReadAccounting accounting = configuration.mode == IOMode::dispatchio
                                    ? runDispatchIO(configuration, readPath, fileSizeBytes, measureStart, deadline)
                                    : runPread(configuration, readPath, fileSizeBytes, measureStart, deadline);
    const std::uint64_t end = MonotonicClock::nowNanoseconds();
    const std::string thermalEnd(ThermalState::currentName());

    if (accounting.readCount < 1)
        throw StorageCoreError::invalidArgument(
            "no reads completed in the measured window" +
            (accounting.firstError ? "; first error: " + *accounting.firstError : std::string()) +
            ". Increase --duration or reduce --warmup.");
    auto latency = LatencyStatistics::summarize(std::move(accounting.latencySamplesNs));
    if (!latency) throw StorageCoreError::invalidArgument("no latency samples were recorded");
    const auto memory = MemoryUsage::current();

    BenchmarkResult result;
    result.timestamp = JSONOutput::timestamp(std::chrono::system_clock::now());
    result.gitRevision = std::string(BuildInfo::gitRevision());
    result.device = DeviceInfo::capture();
    result.os = OSInfo::current();
    result.storage = StorageInfo::capture(configuration.path);

    result.runtime.version = std::string(BuildInfo::version());
    result.runtime.ioMode = std::string(rawValue(configuration.mode));
    result.runtime.workerModel = describeWorkers(configuration);
    result.runtime.thermalStateStart = thermalStart;
    result.runtime.thermalStateEnd = thermalEnd;
    result.runtime.lowPowerModeEnabled = lowPowerModeEnabled();
    result.runtime.commandLine = processArguments();

    auto& w = result.workload;
    w.path = configuration.path;
    w.fileSizeBytes = fileSizeBytes;
    w.readSizeBytes = configuration.readSizeBytes;
    w.queueDepth = configuration.queueDepth;
    w.durationSeconds = configuration.durationSeconds;
    w.warmupSeconds = configuration.warmupSeconds;
    w.pattern = std::string(rawValue(configuration.pattern));
    w.mode = std::string(rawValue(configuration.mode));
    w.dispatchioChannels = std::string(rawValue(configuration.dispatchIOChannels));
    const CacheMode effective = readPath.bypassesCache ? CacheMode::noCache : CacheMode::pageCache;
    w.cacheMode = std::string(rawValue(effective));
    w.cacheNote = std::string(cacheModeNote(effective));
    w.cacheConfoundedRisk = CacheConfounding::isAtRisk(fileSizeBytes, physicalMemory);
    w.seed = configuration.seed;
    w.verify = configuration.verify;
    w.verifySampleInterval = configuration.verifySampleInterval;
    w.blockCount = fileSizeBytes / static_cast<std::uint64_t>(configuration.readSizeBytes);
    w.addressableBytes = w.blockCount * static_cast<std::uint64_t>(configuration.readSizeBytes);
    w.cacheBypassRequested = configuration.disableCache;
    w.cacheRoute = readPath.routeName;

    if (memory) {
        result.memory.peakResidentBytes = memory->peakResidentBytes;
        result.memory.residentBytesAtEnd = memory->residentBytes;
    }
    result.memory.readBuffers = accounting.readBuffers;
    result.io =
        makeIOReport(accounting.readCount, accounting.bytesRequested, accounting.bytesRead, accounting.shortReadCount,
                     accounting.errorCount, accounting.firstError, MonotonicClock::secondsBetween(measureStart, end));
    result.latency = *latency;
    result.correctness =
        makeCorrectnessReport(configuration.verify, accounting.verifiedReadCount, accounting.verification.comparedBytes,
                              accounting.verification.mismatchedBytes, accounting.verification.firstMismatchOffset,
                              accounting.shortReadCount, accounting.errorCount);
    return result;
}

}  // namespace corvane
