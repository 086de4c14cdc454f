/*
 * Describes, checks and launches K3 runs; the decoding itself is left to a K3RunEngine.
 * capabilities turns the scale into limits, validate measures a request against them and the
 * artifact, and start repeats validate before it builds anything, so a bad request throws to the
 * caller without a handle or thread. Each run gets its own engine, cancellation and event stream,
 * while the runner's options and its set of threads are shared by the runs it starts.
 */
#include "kimi-k3/runner/K3DecodeRunner.hpp"

#include <utility>

#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "platform/text/Utf8Repair.hpp"
#include "platform/text/Utf8Validity.hpp"
#include "runners/engine/DecodeRunThread.hpp"
#include "runs/contract/RunError.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

class K3DecodeRunner::Runs : public RunThreads<RunCancellation> {};

// Built on the first call and shared afterwards. validateRunRequest receives these names through
// capabilities.
const std::set<std::string>& K3DecodeRunner::supportedKnobNames() {
    static const std::set<std::string> names{
        "expertReadAhead", "expertsPerDispatch",           "queueDepth",           "granularity", "mlxCacheLimitBytes",
        "logitChunkRows",  "deterministicReadAheadLayers", "readAheadReserveBytes"};
    return names;
}

// A queueDepths object supplied by the caller is kept at either scale. Without one, a stated scale
// leaves it null, and the engine then falls back to the default depth.
K3DecodeRunner::K3DecodeRunner(Scale scale, Container container, K3DecodeRunnerOptions options)
    : scale_(scale), container_(container), options_(std::move(options)), runs_(std::make_shared<Runs>()) {
    // The product measures its storage once per runner; a stated scale measures when asked to.
    if (!options_.queueDepths && scale_.isFlagship()) options_.queueDepths = std::make_shared<QueueDepthCalibration>();
}

K3DecodeRunner::~K3DecodeRunner() = default;

// A stated scale has one token figure, which serves as both the maximum and the default: a limit
// of 64 gives a default of 64. The flagship scale takes three separate figures from the product
// policy.
RunnerCapabilities K3DecodeRunner::capabilities() const {
    std::uint64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t byDefault = 0;
    if (const auto* stated = std::get_if<Scale::Stated>(&scale_.value)) {
        minimum = stated->minimumBudgetBytes;
        maximum = stated->maximumNewTokens;
        byDefault = stated->maximumNewTokens;
    } else {
        minimum = K3ProductMemoryBudget::minimumBudgetBytes();
        maximum = K3ProductMemoryBudget::maximumNewTokens();
        byDefault = K3ProductMemoryBudget::defaultNewTokens();
    }
    return RunnerCapabilities(modelID(container_), k3Layout(container_), supportedKnobNames(), minimum, maximum,
                              byDefault, false, true, true, TokenEventGranularity::perPass);
}

void K3DecodeRunner::validate(const RunRequest& request) const {
    validateRunRequest(request, capabilities());
    // The run record names the artifact's files as UTF-8 text.
    if (!isWellFormedUtf8(request.artifact.root.string())) {
        throw RunError(RunError::ArtifactNotReady{"the artifact path " + repairedUtf8(request.artifact.root.string()) +
                                                  " is not valid UTF-8"});
    }
    // Defaults are filled in first, so the checks below judge the value the run would use even
    // when the request leaves the knob out.
    const K3EffectiveKnobs knobs(request.knobs);
    // The unsigned cast lets one comparison refuse both ends: 2 is above 1, and -1 wraps to 2^64 -
    // 1, which is above 1 too.
    if (static_cast<std::uint64_t>(knobs.deterministicReadAheadLayers) > 1) {
        throw RunError(RunError::KnobOutOfRange{"deterministicReadAheadLayers",
                                                std::to_string(knobs.deterministicReadAheadLayers),
                                                "0 (off) or 1 (one layer)"});
    }
    if (request.pinPlan) {
        const PinPlan& plan = *request.pinPlan;
        const std::int64_t depth = knobs.deterministicReadAheadLayers;
        // readAheadDepth is optional, and an absent depth never equals a number, so a plan without
        // one is refused here and shown as -1 in the message.
        if (plan.readAheadDepth != depth) {
            throw RunError(RunError::PinPlanInvalid{"the plan projects read-ahead depth " +
                                                    std::to_string(plan.readAheadDepth.value_or(-1)) +
                                                    ", but the effective run requests " + std::to_string(depth)});
        }
        (void)ArtifactWeightSource::checkMemoryPlan(plan, depth);
        if (plan.pinnedGlobals) throw RunError(RunError::PinPlanUnitUnsupported{"globals"});
        if (plan.expertHotSet) throw RunError(RunError::PinPlanUnitUnsupported{"expert hot set"});
        // Only a reserve the request states itself is compared with the plan. One left out is no
        // conflict, because start takes the plan's figure.
        if (request.knobs.readAheadReserveBytes && *request.knobs.readAheadReserveBytes != plan.readAheadReserveBytes) {
            throw RunError(RunError::KnobOutOfRange{
                "readAheadReserveBytes", std::to_string(*request.knobs.readAheadReserveBytes),
                std::to_string(plan.readAheadReserveBytes) + " from the accepted memory plan"});
        }
    }
    // An artifact with an authority is not resolved here; the engine checks its container kind
    // during admission.
    if (const auto& authority = request.artifact.runtimeAuthority) {
        if (normalisePathLexically(authority->rootURL()) != normalisePathLexically(request.artifact.root.string())) {
            throw RunError(
                RunError::ArtifactNotReady{"the rooted runtime authority does not name the requested artifact"});
        }
        authority->validateCurrentBinding();
    } else if (options_.resolver) {
        const K3RunArtifact artifact = options_.resolver(request.artifact, std::nullopt);
        requireK3Container(container_, artifact.coded, request.artifact.root.string());
    }
}

RunSession K3DecodeRunner::start(const RunRequest& request) {
    validate(request);
    K3EffectiveKnobs knobs(request.knobs);
    // The plan's reserve replaces the default, so the engine and the run record see the figure the
    // plan was accepted with.
    if (request.pinPlan) knobs.readAheadReserveBytes = request.pinPlan->readAheadReserveBytes;
    const RunHandleID handle = RunHandleID::random();
    auto cancellation = std::make_shared<StopReasonCancellation>();
    auto [events, continuation] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());

    K3RunEngineSettings settings;
    // The copied options still point to the same queueDepths object, so runs of one runner share
    // its measurement.
    settings.options = options_;
    settings.usesProductMemoryBudget = scale_.isFlagship();
    settings.container = container_;
    auto engine = std::make_shared<K3RunEngine>(request, capabilities(), knobs, handle, cancellation, continuation,
                                                std::move(settings));
    // The thread's closure owns the engine, which keeps it alive after start returns. The engine
    // already has its own copy of the continuation, so this one can be moved.
    return startDecodeRun({[engine = std::move(engine)] { engine->execute(); }, cancellation, handle, std::move(events),
                           std::move(continuation)},
                          *runs_, startNamedThread, decodeThreadOptions("corvane.k3-decode"), modelID(container_),
                          "K3");
}

}  // namespace corvane
