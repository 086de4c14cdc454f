#include "chat/StorageAnchorProbe.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

constexpr double sliceSeconds = 0.5;

}  // namespace

std::optional<StorageReadAnchor> measureStorageReadAnchor(const ChatStorageProbe& probe, double seconds,
                                                          const std::function<bool()>& cancelled) {
    std::error_code error;
    const auto fileBytes = static_cast<std::int64_t>(std::filesystem::file_size(probe.path, error));
    std::int64_t readSize = probe.readSizeBytes;
    if (!error && fileBytes > 0) readSize = std::min(readSize, fileBytes);
    std::uint64_t bytesRead = 0;
    double wallSeconds = 0;
    std::string route;
    double remaining = seconds;
    double warmup = std::min(0.5, seconds / 4);
    while (remaining > 0) {
        if (cancelled && cancelled()) return std::nullopt;
        const double slice = std::min(sliceSeconds, remaining);
        const BenchmarkConfiguration configuration = BenchmarkConfiguration::uncachedRandomReads(
            probe.path, readSize, probe.queueDepth, slice, warmup, IOMode::pread);
        const BenchmarkResult result = StorageBenchmark::run(configuration);
        bytesRead += result.io.bytesRead;
        wallSeconds += result.io.wallSeconds;
        route = result.workload.cacheRoute;
        remaining -= slice;
        warmup = 0;
    }
    if (cancelled && cancelled()) return std::nullopt;
    StorageReadAnchor anchor;
    anchor.readSizeBytes = readSize;
    anchor.queueDepth = probe.queueDepth;
    anchor.bytesPerSecond = wallSeconds > 0 ? static_cast<double>(bytesRead) / wallSeconds : 0.0;
    anchor.route = route;
    return anchor;
}

std::optional<std::uint64_t> processPeakMarkNow(const ResidentPeakFiles& files) {
    const auto status = readProcessStatus({files.statusFile});
    if (!status || !status->peakResidentBytes) return std::nullopt;
    return checkedAdd(*status->peakResidentBytes, status->swappedBytes.value_or(0)).value_or(UINT64_MAX);
}

void coverStorageMeasurement(ChatFigures& figures, std::optional<std::uint64_t> markBeforeBytes,
                             std::optional<std::uint64_t> markAfterBytes) {
    if (!markBeforeBytes || !markAfterBytes || *markAfterBytes <= *markBeforeBytes) return;
    if (*markAfterBytes <= figures.peakFootprintBytes) return;
    const std::string measured = "the storage measurement after the run";
    if (figures.peakSource == ChatPeakSource::kernelMark) {
        figures.peakFootprintBytes = *markAfterBytes;
        figures.peakNote = "since the run began, " + measured + " included";
        if (figures.budgetBytes != 0) {
            figures.budgetRespected = figures.budgetRespected && figures.peakFootprintBytes <= figures.budgetBytes;
        }
        return;
    }
    const std::string outside =
        measured + ", outside this peak, raised the process's high-water mark to " + formatByteCount(*markAfterBytes);
    figures.peakNote = figures.peakNote ? *figures.peakNote + "; " + outside : outside;
}

}  // namespace corvane
