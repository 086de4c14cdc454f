/*
 * Turns a checked request into a running decode session. start validates first, then builds the
 * cancellation, the event stream and one engine per run, and hands the engine to a thread tracked
 * in runs_. The settings are copied into each engine, but the read calibration inside them is a
 * shared pointer, so runs share what one of them measured.
 */
#include "qwen4/run/Qwen4DecodeRunner.hpp"

#include <chrono>

#include "runners/admission/RequestedArtifactAuthority.hpp"
#include "runners/admission/ScopedRunRequest.hpp"
#include "runners/cancellation/StopReasonCancellation.hpp"
#include "runners/engine/DecodeRunThread.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// Nested and defined here, so the header needs only its forward declaration.
class Qwen4DecodeRunner::Runs : public RunThreads<RunCancellation> {};

const std::vector<std::int64_t>& Qwen4DecodeRunner::defaultStopTokenIDs() {
    static const std::vector<std::int64_t> ids{248046, 248044};
    return ids;
}

Qwen4DecodeRunner::Qwen4DecodeRunner(Qwen4RunSettings settings, Qwen4RunProbes probes)
    : settings_(std::move(settings)), probes_(std::move(probes)), runs_(std::make_shared<Runs>()) {
    // One calibration for the runner: a later run reuses the queue depth measured for the volume.
    if (!settings_.readCalibration) settings_.readCalibration = std::make_shared<QueueDepthCalibration>();
}

Qwen4DecodeRunner::~Qwen4DecodeRunner() = default;

RunnerCapabilities Qwen4DecodeRunner::capabilities() const { return capabilitiesFor(settings_.policy); }

RunnerCapabilities Qwen4DecodeRunner::capabilitiesFor(const Qwen4MemoryPolicy& policy) {
    std::uint64_t minimum = 0;
    // The minimum is the sum of two policy terms; a sum past 64 bits becomes UINT64_MAX instead of
    // wrapping to a small figure that would understate the need.
    if (__builtin_add_overflow(policy.transientExecutionBytes, policy.mlxCacheBytes, &minimum)) {
        minimum = UINT64_MAX;
    }
    return RunnerCapabilities(ModelID::qwen4_35bA3b, ArtifactLayout::qwen4Container, {}, minimum, maximumNewTokens,
                              defaultNewTokens, false, true, false, TokenEventGranularity::perToken);
}

void Qwen4DecodeRunner::validate(const RunRequest& request) const {
    validateScopedRunRequest(request, capabilities());
    checkRequestedArtifactAuthority(request, "Qwen4", "Qwen4", [this](const ArtifactRuntimeAuthority& authority) {
        Qwen4ProductArtifact::checkEvidence(authority, settings_.source, settings_.publication.repoID,
                                            settings_.publication.revision, settings_.rankFile);
    });
}

RunSession Qwen4DecodeRunner::start(const RunRequest& request) {
    // A refused request throws here, before a handle, a stream or a thread exists.
    validate(request);
    const RunHandleID handle = RunHandleID::random();
    auto cancellation = std::make_shared<StopReasonCancellation>();
    auto [events, continuation] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
    // The turn's payload flow: the run adds its bytes read at every token.
    Qwen4RunProbes probes = probes_;
    probes.payloadFlow = cancellation->payloadFlow();
    // The engine gets its own copy of the probes, so the payload flow of this turn does not reach
    // probes_ or another run.
    auto engine = std::make_shared<Qwen4RunEngine>(request, handle, settings_, cancellation, continuation,
                                                   std::chrono::system_clock::now(), std::move(probes));
    // The closure owns the engine, which therefore lives as long as the thread's work does.
    return startDecodeRun({[engine = std::move(engine)] { engine->runOnDecodeThread(); }, cancellation, handle,
                           std::move(events), continuation},
                          *runs_, startNamedThread, decodeThreadOptions("corvane.qwen4-decode"), ModelID::qwen4_35bA3b,
                          "Qwen4");
}

}  // namespace corvane
