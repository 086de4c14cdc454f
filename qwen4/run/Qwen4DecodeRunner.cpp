#include "qwen4/run/Qwen4DecodeRunner.hpp"

#include <atomic>
#include <chrono>

#include "platform/concurrency/NamedThread.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "runners/threads/RunThreads.hpp"
#include "runs/contract/RunError.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace {

constexpr std::size_t decodeThreadStackBytes = 8 * 1024 * 1024;

}  // namespace

class Qwen4DecodeRunner::Runs : public RunThreads<RunCancellationLatch> {};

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

RunnerCapabilities Qwen4DecodeRunner::capabilities() const {
    std::uint64_t minimum = 0;
    if (__builtin_add_overflow(settings_.policy.transientExecutionBytes, settings_.policy.mlxCacheBytes, &minimum)) {
        minimum = UINT64_MAX;
    }
    return RunnerCapabilities(ModelID::qwen4_35bA3b, ArtifactLayout::qwen4Container, {}, minimum, maximumNewTokens,
                              defaultNewTokens, false, true, false, TokenEventGranularity::perToken);
}

void Qwen4DecodeRunner::validate(const RunRequest& request) const {
    validateRunRequest(request, capabilities());
    if (request.artifact.scope && request.artifact.scope->isReleased()) {
        throw RunError(RunError::ScopeRefused{request.artifact.root.string()});
    }
    const auto& authority = request.artifact.runtimeAuthority;
    if (!authority) {
        throw RunError(
            RunError::ArtifactNotReady{"Qwen4 requires complete verification and a rooted runtime authority"});
    }
    if (normalisePathLexically(authority->rootURL()) != normalisePathLexically(request.artifact.root.string())) {
        throw RunError(
            RunError::ArtifactNotReady{"the rooted runtime authority does not name the requested Qwen4 artifact"});
    }
    Qwen4ProductArtifact::checkEvidence(*authority, settings_.source, settings_.publication.repoID,
                                        settings_.publication.revision, settings_.rankFile);
    authority->validateCurrentBinding();
}

RunSession Qwen4DecodeRunner::start(const RunRequest& request) {
    validate(request);
    const RunHandleID handle = RunHandleID::random();
    auto latch = std::make_shared<RunCancellationLatch>();
    auto [events, continuation] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
    // The turn's payload flow: the run adds its bytes read at every token.
    Qwen4RunProbes probes = probes_;
    probes.payloadFlow = std::make_shared<RunPayloadFlowMeter>(RunPayloadFlowMeter::defaultIntervalSeconds);
    auto samples = probes.payloadFlow->takeSamples();
    probes.payloadFlow->start();
    auto engine = std::make_shared<Qwen4RunEngine>(request, handle, settings_, latch, continuation,
                                                   std::chrono::system_clock::now(), std::move(probes));
    // A consumer that stops listening cancels the run.
    continuation.onTermination([latch](StreamTermination why) {
        if (why == StreamTermination::cancelled) latch->cancel();
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    runs_->joinFinished();
    NamedThread thread(ThreadOptions("corvane.qwen4-decode", decodeThreadStackBytes, QoSClass::userInitiated),
                       [engine = std::move(engine), done]() mutable {
                           engine->runOnDecodeThread();
                           // The run's objects go on the decode thread, before it counts as done.
                           engine.reset();
                           done->store(true);
                       });
    runs_->add(std::move(thread), latch, done);
    return RunSession{handle, std::move(events), std::move(samples), [latch] { latch->cancel(); }};
}

}  // namespace corvane
