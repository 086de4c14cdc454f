/*
 * Turns a run request into a V4 decode on its own thread. A request first passes validate, which
 * holds it to the capabilities of the runner's scale and resolves the knobs once just for their
 * refusals. start runs that check again, then builds the policy, the cancellation, the event
 * stream and the engine in the order they need each other, and hands the engine to the thread
 * starter. The runs of one runner share its factory, its queue depth calibration and its thread
 * registry, while each start makes its own engine and cancellation.
 */
#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"

#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"
#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"
#include "deepseek-v4/runner/DeepSeekV4EvidenceBinding.hpp"
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "runners/admission/ScopedRunRequest.hpp"
#include "runners/engine/DecodeRunThread.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

class DeepSeekV4DecodeRunner::Runs : public RunThreads<RunCancellation> {};

DeepSeekV4DecodeRunner::DeepSeekV4DecodeRunner(DeepSeekV4RunnerScale scale,
                                               std::shared_ptr<DeepSeekV4RunWorkloadFactory> factory,
                                               DeepSeekV4DecodeRunnerOptions options)
    : scale_(scale),
      factory_(factory ? std::move(factory) : std::make_shared<DeepSeekV4ArtifactWorkloadFactory>(true)),
      options_(std::move(options)),
      runs_(std::make_shared<Runs>()) {
    // The product measures its storage once per runner; a stated scale measures when asked to.
    if (!options_.queueDepths && std::holds_alternative<DeepSeekV4RunnerScale::Product>(scale_.value)) {
        options_.queueDepths = std::make_shared<QueueDepthCalibration>();
    }
}

// Has no body because runs_ does the stopping and waiting when it is released. It is the last
// member, so it goes first, while factory_ and options_ still exist.
DeepSeekV4DecodeRunner::~DeepSeekV4DecodeRunner() = default;

RunnerCapabilities DeepSeekV4DecodeRunner::capabilities() const {
    std::uint64_t minimum = productMinimumBudgetBytes;
    std::int64_t maximum = productMaximumNewTokens;
    std::int64_t byDefault = productDefaultNewTokens;
    // Product and dial scales share the product limits; only a stated scale replaces all three.
    if (const auto* stated = std::get_if<DeepSeekV4RunnerScale::Stated>(&scale_.value)) {
        minimum = stated->minimumBudgetBytes;
        maximum = stated->maximumNewTokens;
        // A stated scale defaults to its own maximum rather than to 64, and to 1 at the least.
        byDefault = std::max<std::int64_t>(1, stated->maximumNewTokens);
    }
    return RunnerCapabilities(ModelID::deepseekV4Flash, ArtifactLayout::v4FlashUnitBundle,
                              DeepSeekV4EffectiveKnobs::supportedKnobs(), minimum, maximum, byDefault, false, true,
                              false, TokenEventGranularity::perPass);
}

// Goes from the plain request rules to the evidence check, and the first refusal wins. The knobs
// resolved here are discarded: the call is made for what it throws, and start resolves them again
// for use.
void DeepSeekV4DecodeRunner::validate(const RunRequest& request) const {
    validateScopedRunRequest(request, capabilities());
    if (const auto* dial = std::get_if<DeepSeekV4RunnerScale::Dial>(&scale_.value)) {
        if (request.memoryBudgetBytes != dial->budgetBytes) {
            throw RunError(RunError::RunnerUnavailable{
                ModelID::deepseekV4Flash, "this runner was built for a " + std::to_string(dial->budgetBytes) +
                                              "-byte budget, and the request declares " +
                                              std::to_string(request.memoryBudgetBytes)});
        }
    }
    (void)DeepSeekV4EffectiveKnobs::resolve(request.knobs, scale_, request.memoryBudgetBytes);
    // A factory that needs no authority ends validation here, so its requests may come without a
    // unit bundle.
    if (!factory_->requiresRuntimeAuthority()) return;
    checkRequestedUnitBundle(request, deepSeekV4EvidenceRules());
}

RunSession DeepSeekV4DecodeRunner::start(const RunRequest& request) {
    validate(request);
    const DeepSeekV4EffectiveKnobs knobs =
        DeepSeekV4EffectiveKnobs::resolve(request.knobs, scale_, request.memoryBudgetBytes);
    const RunHandleID handle = RunHandleID::random();
    // The policy gets the budget only when there is an MLX cache to bound. A resolved limit of 0,
    // which is what the product scale gives when the request states none, takes the policy's
    // default construction.
    auto policy = knobs.mlxCacheLimitBytes >= 1
                      ? std::make_shared<DeepSeekV4BoundaryReclaimPolicy>(request.memoryBudgetBytes)
                      : std::make_shared<DeepSeekV4BoundaryReclaimPolicy>();
    auto cancellation = std::make_shared<DeepSeekV4RunCancellation>(std::move(policy));
    auto [events, continuation] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
    const bool product = std::holds_alternative<DeepSeekV4RunnerScale::Product>(scale_.value);
    const bool stated = std::holds_alternative<DeepSeekV4RunnerScale::Stated>(scale_.value);
    // A copy, so that the overrides below leave options_ as it was for later runs. The calibration
    // pointer is shared, not copied, which lets later runs find a volume already measured.
    DeepSeekV4RunEngineSettings settings = options_.engineSettings;
    settings.uncachedReads = options_.uncachedReads;
    settings.queueDepthCalibration = options_.queueDepths;
    // The two flags separate the three scales: product passes true and false, dial true and true,
    // stated false and false.
    auto engine = std::make_shared<DeepSeekV4RunEngine>(request, capabilities(), knobs, !stated, !product, handle,
                                                        cancellation, factory_, continuation, std::move(settings));
    // The closure owns the engine, which therefore lives as long as the thread's work does, even
    // after the runner's caller has dropped everything else.
    return startDecodeRun({[engine = std::move(engine)] { engine->execute(); }, cancellation, handle, std::move(events),
                           std::move(continuation)},
                          *runs_, options_.startThread, decodeThreadOptions(decodeThreadLabel),
                          ModelID::deepseekV4Flash, "V4");
}

std::int64_t DeepSeekV4DecodeRunner::newTokenCeiling(const DeepSeekV4RunnerScale& scale, std::uint64_t budgetBytes,
                                                     const DeepSeekV4Config& config, std::int64_t promptTokens,
                                                     std::uint64_t expertPoolBytes) {
    if (const auto* stated = std::get_if<DeepSeekV4RunnerScale::Stated>(&scale.value)) {
        return stated->maximumNewTokens;
    }
    // Clamped at 0 before the cast, since a negative limit would turn into a huge unsigned cache
    // and leave no room for tokens.
    const auto cache = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, DeepSeekV4EffectiveKnobs::defaultMLXCacheLimitBytes(scale, budgetBytes)));
    return DeepSeekV4ProductMemoryPlan::largestFittingTokenCount(budgetBytes, config, promptTokens, expertPoolBytes,
                                                                 cache, 0);
}

}  // namespace corvane
