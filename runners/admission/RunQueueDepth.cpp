#include "runners/admission/RunQueueDepth.hpp"

#include <exception>

namespace corvane {

RunQueueDepth measureRunQueueDepth(const std::function<std::optional<QueueDepthSpan>()>& span,
                                   QueueDepthCalibration& calibration, std::int64_t fallback) {
    try {
        const std::optional<QueueDepthSpan> files = span();
        if (!files || files->paths.empty() || files->readSizeBytes < 1) return {fallback, std::nullopt, std::nullopt};
        QueueDepthMeasurement measured = calibration.depthFor(files->paths, files->readSizeBytes, ReadEngine::ring);
        const std::int64_t depth = measured.queueDepth;
        return {depth, std::move(measured), std::nullopt};
    } catch (const std::exception& error) {
        return {fallback, std::nullopt, std::string(error.what())};
    }
}

}  // namespace corvane
