/*
 * Chooses a run's queue depth by measurement and words that choice for the log. The caller's span
 * function supplies the paths, the calibration turns them into a depth, and the result records
 * which way the choice went. The log line is then made from that record alone.
 */
#include "runners/admission/RunQueueDepth.hpp"

#include <unistd.h>

#include <exception>

#include "platform/text/NumberText.hpp"

namespace corvane {

// The pointer is null but carries a deleter, which a shared_ptr runs even for null when its last
// owner goes.
QueueDepthSpan QueueDepthSpan::overDescriptors(std::vector<int> descriptors, std::int64_t readSizeBytes) {
    // Owned before anything else can throw, so that the descriptors are closed whatever happens.
    QueueDepthSpan span{{}, readSizeBytes, std::shared_ptr<void>(nullptr, [descriptors](void*) {
                            for (const int descriptor : descriptors) ::close(descriptor);
                        })};
    // Descriptor 5 becomes "/proc/self/fd/5", a name that works only while 5 is open in this
    // process.
    for (const int descriptor : descriptors) span.paths.push_back("/proc/self/fd/" + std::to_string(descriptor));
    return span;
}

RunQueueDepth measureRunQueueDepth(const std::function<std::optional<QueueDepthSpan>()>& span,
                                   QueueDepthCalibration& calibration, std::int64_t fallback) {
    try {
        // Held until the try block ends, so keepOpen outlasts depthFor.
        const std::optional<QueueDepthSpan> files = span();
        if (!files || files->paths.empty() || files->readSizeBytes < 1) return {fallback, std::nullopt, std::nullopt};
        QueueDepthMeasurement measured = calibration.depthFor(files->paths, files->readSizeBytes, ReadEngine::ring);
        // Read out before `measured` is moved into the result.
        const std::int64_t depth = measured.queueDepth;
        return {depth, std::move(measured), std::nullopt};
    } catch (const std::exception& error) {
        // An exception not derived from std::exception is not turned into a fallback; it passes
        // through.
        return {fallback, std::nullopt, std::string(error.what())};
    }
}

std::optional<std::string> runQueueDepthLine(const RunQueueDepth& chosen) {
    if (const auto& m = chosen.measurement) {
        std::string steps;
        for (const auto& step : m->steps) {
            if (!steps.empty()) steps += ", ";
            steps += std::to_string(step.queueDepth) + ": " + fixedText(step.bytesPerSecond / 1e9, 2) + " GB/s";
        }
        return "queue depth " + std::to_string(m->queueDepth) + ", where the storage benchmark's rate stops rising (" +
               m->engine + ", " + std::to_string(m->readSizeBytes) + " B reads: " + steps + ")";
    }
    if (chosen.failure) {
        return "queue depth " + std::to_string(chosen.depth) + ": the storage benchmark could not run (" +
               *chosen.failure + ")";
    }
    return std::nullopt;
}

}  // namespace corvane
