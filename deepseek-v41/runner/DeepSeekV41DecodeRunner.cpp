/*
 * Turns a checked request into a run on a decode thread. The limits in `capabilities` come from
 * the scale, the policy and the device ceiling; `validate` holds a request to them, and `start`
 * calls `validate` before it builds anything. The parts of one run share a single cancellation
 * object: the budget sentry, the engine and the thread start each receive it. Settings that
 * outlast a run stay in `options_`, and a run works on its own copy of the engine settings.
 */
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"

#include <algorithm>
#include <utility>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"
#include "deepseek-v41/runner/DeepSeekV41EvidenceBinding.hpp"
#include "runners/admission/ScopedRunRequest.hpp"
#include "runners/engine/DecodeRunThread.hpp"

namespace corvane {

namespace {

// The artifact workload's factory: a runtime authority required, no instruments.
std::shared_ptr<DeepSeekV41RunWorkloadFactory> artifactFactory(std::optional<DeepSeekV41SessionOptions> session) {
    auto factory = std::make_shared<DeepSeekV41ArtifactWorkloadFactory>();
    factory->runtimeAuthorityRequired = true;
    factory->session = std::move(session);
    factory->instruments = DeepSeekV41Instruments::off;
    return factory;
}

}  // namespace

// Deriving from the template gives the header a plain nested name that it can declare without this
// definition.
class DeepSeekV41DecodeRunner::Runs : public RunThreads<RunCancellation> {};

const std::set<std::string>& DeepSeekV41DecodeRunner::supportedKnobs() {
    static const std::set<std::string> names{"queueDepth", "mlxCacheLimitBytes", "logitChunkRows"};
    return names;
}

DeepSeekV41DecodeRunner::DeepSeekV41DecodeRunner(DeepSeekV41RunnerScale scale,
                                                 std::optional<DeepSeekV41SessionOptions> session,
                                                 DeepSeekV41DecodeRunnerOptions options)
    : DeepSeekV41DecodeRunner(scale, artifactFactory(std::move(session)), std::move(options)) {}

DeepSeekV41DecodeRunner::DeepSeekV41DecodeRunner(DeepSeekV41RunnerScale scale,
                                                 std::shared_ptr<DeepSeekV41RunWorkloadFactory> factory,
                                                 DeepSeekV41DecodeRunnerOptions options)
    : scale_(scale), factory_(std::move(factory)), options_(std::move(options)), runs_(std::make_shared<Runs>()) {
    // One measurement of the read queue depth per volume serves every later run of this runner.
    if (!options_.engineSettings.queueDepthCalibration) {
        // `start` copies the settings for each run, and the copies reach this same object through
        // the pointer. A calibration supplied by the caller is kept.
        options_.engineSettings.queueDepthCalibration = std::make_shared<QueueDepthCalibration>();
    }
}

// `runs_` is declared last and so is released first, while `options_` and `factory_` still exist.
DeepSeekV41DecodeRunner::~DeepSeekV41DecodeRunner() = default;

// A policy in the options wins over the device's, so the advertised limits and the knob defaults
// follow the same one.
const DeepSeekV41ProductMemoryBudget::Policy& DeepSeekV41DecodeRunner::policy() const {
    return options_.policy ? *options_.policy : DeepSeekV41ProductMemoryBudget::currentPolicy();
}

RunnerCapabilities DeepSeekV41DecodeRunner::capabilities() const {
    const auto& current = policy();
    std::uint64_t minimum = current.minimumBudgetBytes;
    std::int64_t maximum = 0;
    // A stated scale replaces both limits and leaves the device ceiling unread; the floor of new
    // tokens still comes from the policy. A product scale keeps the policy's minimum budget and
    // derives the maximum from the ceiling.
    if (const auto* stated = std::get_if<DeepSeekV41RunnerScale::Stated>(&scale_.value)) {
        minimum = stated->minimumBudgetBytes;
        maximum = stated->maximumNewTokens;
    } else {
        const std::uint64_t ceiling = options_.deviceCeilingBytes
                                          ? *options_.deviceCeilingBytes
                                          : DeepSeekV41ProductMemoryBudget::deviceCeilingBytes();
        maximum = DeepSeekV41ProductMemoryBudget::maximumContextTokens(ceiling, current);
    }
    return RunnerCapabilities(ModelID::deepseekV41Flash, ArtifactLayout::v41FlashUnitBundle, supportedKnobs(), minimum,
                              maximum, current.floorNewTokens, false, true, false, TokenEventGranularity::perPass);
}

void DeepSeekV41DecodeRunner::validate(const RunRequest& request) const {
    // The request's general rules come first, then the knobs, which are resolved here just for the
    // errors that may throw. The evidence check comes last.
    validateScopedRunRequest(request, capabilities());
    (void)DeepSeekV41EffectiveKnobs::resolve(request.knobs, scale_, request.memoryBudgetBytes, policy());
    // With a factory that needs no runtime authority, validation ends here and the request is not
    // held to the evidence rules.
    if (!factory_->requiresRuntimeAuthority()) return;
    checkRequestedUnitBundle(request, deepSeekV41EvidenceRules(factory_->servedReleases()));
}

RunSession DeepSeekV41DecodeRunner::start(const RunRequest& request) {
    validate(request);
    // Resolved again because `validate` drops its result; the arguments are the same, so the run
    // gets the values that passed there.
    const DeepSeekV41EffectiveKnobs knobs =
        DeepSeekV41EffectiveKnobs::resolve(request.knobs, scale_, request.memoryBudgetBytes, policy());
    const RunHandleID handle = RunHandleID::random();
    auto cancellation = std::make_shared<StopReasonCancellation>();
    auto [events, continuation] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
    // Both callbacks capture the cancellation by value, which keeps it alive as long as the
    // sentry. One throws when a stop has been asked for, the other turns an exceeded budget into a
    // stop that carries the measured peak.
    auto sentry = std::make_shared<RunBudgetSentry>(
        request.memoryBudgetBytes, [cancellation] { cancellation->throwIfStopped(); },
        [cancellation](std::uint64_t peak) { cancellation->cancelForOverBudget(peak); },
        options_.footprintProbe ? options_.footprintProbe : RunBudgetSentry::processFootprintProbe(),
        // A supplied probe stands for the process, so the kernel's mark is not read beside it.
        std::make_shared<RunPeakMeter>(options_.footprintProbe ? RunPeakMeter::samplesOnly() : ResidentPeakFiles{}));
    // A copy, so the changes below stay with this run and leave `options_` as it was.
    DeepSeekV41RunEngineSettings settings = options_.engineSettings;
    settings.uncachedReads = options_.uncachedReads;
    // A policy already present in the engine settings is kept; the one from the options fills an
    // empty place.
    if (!settings.policy && options_.policy) settings.policy = options_.policy;
    // The continuation is passed as a copy here because the thread start below still needs it; the
    // sentry and the settings are handed over for good.
    auto engine = std::make_shared<DeepSeekV41RunEngine>(
        request, capabilities(), knobs, !scale_.isStated(), prefillsFirstBlockInOnePass, logitsDump, handle,
        cancellation, factory_, continuation, std::move(sentry), std::move(settings));
    return startDecodeRun({[engine = std::move(engine)] { engine->execute(); }, cancellation, handle, std::move(events),
                           std::move(continuation)},
                          *runs_, options_.startThread, decodeThreadOptions(decodeThreadLabel),
                          ModelID::deepseekV41Flash, "V4.1", options_.refusedSession);
}

// The prompt counts as at least one token, and prompt and new tokens together may come to one more
// than `total`. With a total of 100, a prompt of 10 leaves 100 - 10 + 1 = 91 and an empty prompt
// leaves 100. With a total of 5 the same prompt of 10 gives -4, which becomes 0.
std::int64_t DeepSeekV41DecodeRunner::largestFittingTokenCount(
    const DeepSeekV41RunnerScale& scale, std::uint64_t budgetBytes, const DeepSeekV41Config& config,
    std::int64_t promptTokens, std::uint64_t expertPoolBytes, std::uint64_t expertTileStrideBytes,
    std::uint64_t retainedHostBytes, const DeepSeekV41ProductMemoryBudget::Policy& policy,
    const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient) {
    // The allowance is the scale's default, so a request that sets its own `mlxCacheLimitBytes` is
    // not reflected in the result.
    const auto cache =
        static_cast<std::uint64_t>(DeepSeekV41EffectiveKnobs::defaultMLXCacheLimitBytes(scale, budgetBytes));
    const DeepSeekV41ProductMemoryBudget::PassTransientTotal estimate =
        passTransient ? passTransient : DeepSeekV41ArtifactWorkload::passTransient();
    const std::int64_t total = DeepSeekV41ProductMemoryBudget::largestFittingNewTokenCount(
        budgetBytes, config, expertPoolBytes, cache, 0, expertTileStrideBytes, retainedHostBytes, policy, true,
        estimate);
    return std::max<std::int64_t>(0, total - std::max<std::int64_t>(promptTokens, 1) + 1);
}

}  // namespace corvane
