/*
 * Measures how fast a model's files can be read, and accounts for the memory that the measurement
 * itself took. The speed comes from a span of files read at a size fitted to them. The memory is
 * judged from two high-water marks, one before and one after the measurement, which are then
 * worked into a run's figures.
 */
#include "chat/StorageAnchorProbe.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

constexpr double smallestStepSeconds = 0.25;
constexpr double largestStepSeconds = 0.5;

}  // namespace

StorageReadAnchor storageReadAnchor(const ModelSpanAnchor& measured) {
    StorageReadAnchor anchor;
    anchor.readSizeBytes = measured.readSizeBytes;
    anchor.queueDepth = measured.bestQueueDepth;
    anchor.bytesPerSecond = measured.bytesPerSecond;
    anchor.route = measured.route;
    anchor.fileCount = measured.fileCount;
    anchor.spanBytes = measured.spanBytes;
    anchor.calibratedQueueDepth = measured.calibratedQueueDepth;
    anchor.calibratedBytesPerSecond = measured.calibratedBytesPerSecond;
    anchor.oneFileBytesPerSecond = measured.oneFileBytesPerSecond;
    return anchor;
}

std::optional<StorageReadAnchor> measureStorageReadAnchor(const ChatStorageProbe& probe, double seconds,
                                                          const std::function<bool()>& cancelled) {
    const std::vector<std::string> span = probe.span();
    std::uint64_t largest = 0;
    for (const std::string& path : span) {
        std::error_code error;
        const std::uint64_t bytes = std::filesystem::file_size(path, error);
        // A file whose size cannot be read is left out of the maximum but stays in the span.
        if (!error) largest = std::max(largest, bytes);
    }
    std::int64_t readSize = probe.readSizeBytes;
    // Keeps a read from being larger than the largest file: 8 MiB asked with a largest file of 3
    // MiB gives 3 MiB. When no size was readable, the probe's own size stands.
    if (largest > 0) readSize = std::min<std::int64_t>(readSize, static_cast<std::int64_t>(largest));
    ModelSpanAnchorOptions options;
    // About six steps of the climb, the rate at the probe's depth and the one-file figure; a step
    // long enough for the reads begun in its warm-up to end inside it at the deepest queue.
    options.secondsPerStep = std::clamp(seconds / 6, smallestStepSeconds, largestStepSeconds);
    // For 2.4 seconds the step is 0.4 and the warm-up is capped at 0.5; for 1 second the step is
    // raised to 0.25 and the warm-up is 0.25.
    options.warmupSeconds = std::min(0.5, seconds / 4);
    const std::optional<ModelSpanAnchor> measured =
        measureModelSpanAnchor(span, readSize, probe.queueDepth, options, cancelled);
    if (!measured) return std::nullopt;
    return storageReadAnchor(*measured);
}

std::optional<std::uint64_t> processPeakMarkNow(const ResidentPeakFiles& files) {
    const auto status = readProcessStatus({files.statusFile});
    if (!status || !status->peakResidentBytes) return std::nullopt;
    // Swapped bytes count as 0 when not reported, and a sum that leaves 64 bits is held at the
    // largest value.
    return checkedAdd(*status->peakResidentBytes, status->swappedBytes.value_or(0)).value_or(UINT64_MAX);
}

void coverStorageMeasurement(ChatFigures& figures, std::optional<std::uint64_t> markBeforeBytes,
                             std::optional<std::uint64_t> markAfterBytes) {
    // A high-water mark only shows growth, so without a rise between the two marks the measurement
    // added nothing to report.
    if (!markBeforeBytes || !markAfterBytes || *markAfterBytes <= *markBeforeBytes) return;
    if (*markAfterBytes <= figures.peakFootprintBytes) return;
    const std::string measured = "the storage measurement after the run";
    if (figures.peakSource == ChatPeakSource::kernelMark) {
        figures.peakFootprintBytes = *markAfterBytes;
        figures.peakNote = "since the run began, " + measured + " included";
        if (figures.budgetBytes != 0) {
            // The earlier verdict is kept in the conjunction, so a run already over its budget
            // cannot become respected here. With a budget of 980, a peak raised from 900 to 1000
            // turns the verdict false.
            figures.budgetRespected = figures.budgetRespected && figures.peakFootprintBytes <= figures.budgetBytes;
        }
        return;
    }
    // A peak from another source is not comparable with the kernel's mark, so the figure and the
    // budget verdict stay and only the note grows, after any text it already has.
    const std::string outside =
        measured + ", outside this peak, raised the process's high-water mark to " + formatByteCount(*markAfterBytes);
    figures.peakNote = figures.peakNote ? *figures.peakNote + "; " + outside : outside;
}

}  // namespace corvane
