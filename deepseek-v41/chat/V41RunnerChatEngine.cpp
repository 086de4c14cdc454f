/*
 * Builds a V4.1 decode runner for each turn and prices turns against the stated budget before they
 * run. The constructor checks the options on a runner first and then makes the session folder;
 * each turn's runner gets session options that name the one file in it. The static pricing
 * functions need no engine, and they resolve knobs from the same options and stated scale as
 * makeRunner, so that price and run use the same limits.
 */
#include "deepseek-v41/chat/V41RunnerChatEngine.hpp"

#include <algorithm>
#include <stdexcept>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"
#include "deepseek-v41/runner/DeepSeekV41StatedMemoryPlan.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

V41RunnerChatEngine::V41RunnerChatEngine(V41RunnerChatEngineOptions options, const V41ChatDialogue& dialogue,
                                         DeepSeekV41DecodeRunnerOptions runnerOptions)
    : DeepSeekRunnerChatEngine(TurnRunner::eachTurn, ModelID::deepseekV41Flash, std::move(options),
                               std::move(runnerOptions)),
      dialogue_(dialogue) {
    // Runs before any folder is made, so refused options leave nothing on disk. It belongs in this
    // constructor's body: during the base constructor, a virtual call would not yet reach this
    // class's makeRunner.
    checkOnRunner();
    // Reads options_, not the parameter, which was moved into the base class above.
    removeAbandonedScratchFolders(options_.sessionParent, {sessionFolderPrefix});
    // The folder is made with mode 0700, so the session file is the owner's alone.
    try {
        sessionFolder_.emplace(LockedScratchFolder::create(options_.sessionParent, sessionFolderPrefix));
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot make the session folder in " + options_.sessionParent.string() + ": " +
                                 error.what());
    }
    sessionFile_ = sessionFolder_->path() / sessionFileName;
}

V41RunnerChatEngine::~V41RunnerChatEngine() {
    // The last run's thread ends before its session file goes.
    releaseRunner();
    // Must follow releaseRunner: a run still letting go of its state may be writing the session
    // file in this folder.
    sessionFolder_.reset();
}

std::unique_ptr<RunnerFacade> V41RunnerChatEngine::makeRunner(const std::vector<std::int64_t>* promptIDs) {
    // A null pointer marks the options check, which has no turn; lastSession_ then keeps its
    // earlier value.
    if (!promptIDs) return makeRunner(options_, runnerOptions_, std::nullopt);
    // Stored before the runner is built, so lastSessionOptions describes this turn even when
    // building it throws.
    lastSession_ = dialogue_.sessionOptions(*promptIDs, sessionFile_);
    return makeRunner(options_, runnerOptions_, lastSession_);
}

std::unique_ptr<DeepSeekV41DecodeRunner> V41RunnerChatEngine::makeRunner(
    const V41RunnerChatEngineOptions& options, DeepSeekV41DecodeRunnerOptions runnerOptions,
    std::optional<DeepSeekV41SessionOptions> session) {
    // Changes only this call's own copy of the runner options, so one turn's settings do not build
    // up in the next.
    options.applyTo(runnerOptions);
    auto factory = std::make_shared<DeepSeekV41ArtifactWorkloadFactory>();
    factory->runtimeAuthorityRequired = true;
    factory->session = std::move(session);
    factory->knownReleases = options.knownReleases;
    factory->engramConstants = options.engramConstants;
    return std::make_unique<DeepSeekV41DecodeRunner>(
        DeepSeekV41RunnerScale::stated(options.minimumBudgetBytes, options.maximumNewTokens), std::move(factory),
        std::move(runnerOptions));
}

std::string V41RunnerChatEngine::label() const {
    return runnerLabel("V4.1", "stated scale") + ", session file " + sessionFile_.string();
}

// Collects what the process and the artifact's documents say will be held, lets the plan choose
// how to fit the turn, and throws if even that choice exceeds the budget. Since promptIDs must be
// the dialogue's next prompt, call this before the turn is appended.
DocumentPrice V41RunnerChatEngine::refuseByPrice(const V41RunnerChatEngineOptions& options,
                                                 const V41ChatDialogue& dialogue,
                                                 const DeepSeekV41MemoryDialInputs::ArtifactFigures& figures,
                                                 const std::vector<std::int64_t>& promptIDs,
                                                 std::int64_t maximumNewTokens) {
    const DeepSeekV41EffectiveKnobs effective = effectiveKnobs(options, options.budgetBytes);
    const auto n = static_cast<std::int64_t>(promptIDs.size());
    // The session file's path is left empty because this price is needed without an engine, and so
    // without a session folder.
    const auto shape =
        DeepSeekV41StatedMemoryPlan::Request::ofTurn(n, maximumNewTokens, dialogue.sessionOptions(promptIDs, {}));
    DeepSeekV41StatedMemoryPlan::Holdings holdings;
    holdings.residentBytes = options.pricedHoldingsNow(admissionGrowthBytes);
    // Takes the largest single layer, not the sum: reads of 3, 9 and 5 bytes give 9.
    for (const std::uint64_t bytes : figures.layerReadBytes) {
        holdings.widestBlockBytes = std::max(holdings.widestBlockBytes, bytes);
    }
    // The read pipeline's arena as the manifests state it: its read-ahead term and the rest (the
    // routed operands are its reads, multiplied where they landed).
    holdings.readAheadBytes = figures.readArena.readAheadBytes();
    holdings.readArenaBytes = figures.readArena.heldBytes();
    // Clamped before the cast, as a negative limit would turn into a huge unsigned number: -1
    // would become 2^64 - 1.
    holdings.cacheBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, effective.mlxCacheLimitBytes));
    const DeepSeekV41StatedMemoryPlan plan =
        DeepSeekV41StatedMemoryPlan::choose(figures.configuration, shape, std::nullopt, options.budgetBytes, holdings,
                                            DeepSeekV41ArtifactWorkload::passTransient());
    if (!plan.fits(options.budgetBytes)) {
        throw RunError(RunError::PromptNotSupported{plan.refusal(options.budgetBytes)});
    }
    return DocumentPrice{plan.requiredBytes, holdings.residentBytes};
}

// The budget is a separate argument because the cache limit follows it; leastAdmittedBudget
// resolves the knobs anew for each budget it tries.
DeepSeekV41EffectiveKnobs V41RunnerChatEngine::effectiveKnobs(const V41RunnerChatEngineOptions& options,
                                                              std::uint64_t budgetBytes) {
    return DeepSeekV41EffectiveKnobs::resolve(
        options.knobs(), DeepSeekV41RunnerScale::stated(options.minimumBudgetBytes, options.maximumNewTokens),
        budgetBytes);
}

std::uint64_t V41RunnerChatEngine::leastAdmittedBudget(const V41RunnerChatEngineOptions& options,
                                                       const DeepSeekV41Config& configuration,
                                                       const DeepSeekV41Admission::OpenedHoldings& opened,
                                                       std::int64_t promptTokens, std::int64_t maximumNewTokens,
                                                       std::uint64_t residentBytes) {
    // Leaves the cache out here, since it depends on the budget being tried and is filled in for
    // each one.
    DeepSeekV41StatedMemoryPlan::Holdings holdings;
    holdings.residentBytes = residentBytes;
    holdings.widestBlockBytes = opened.widestBlockReadBytes;
    holdings.readAheadBytes = opened.readArena.readAheadBytes();
    holdings.readArenaBytes = opened.readArena.heldBytes();
    holdings.retainedHostBytes = opened.retainedHostBytes;
    const DeepSeekV41StatedMemoryPlan::Request shape{promptTokens, maximumNewTokens, promptTokens, 0};
    const auto admits = [&](std::uint64_t budget) {
        // A fresh copy for each budget, so one trial's cache limit does not carry over to the
        // next.
        DeepSeekV41StatedMemoryPlan::Holdings at = holdings;
        at.cacheBytes =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, effectiveKnobs(options, budget).mlxCacheLimitBytes));
        // Saturating, because a wrapped sum would look small and admit the turn: two terms of 2^63
        // would add up to 0.
        const SaturatingSum reservation = saturatingSum(
            std::initializer_list<std::uint64_t>{opened.readArena.arenaBytes(), at.cacheBytes, at.retainedHostBytes});
        // The reservation has to fit by itself before the plan is priced: with 6, 3 and 1 bytes, a
        // budget of 9 is refused here and 10 goes on to the plan.
        if (reservation.didOverflow || budget < reservation.value) return false;
        // The 1 prices passes of a single id, the smallest possible, so a budget refused here has
        // no smaller pass to fall back on.
        return DeepSeekV41StatedMemoryPlan::price(configuration, shape, 1, at,
                                                  DeepSeekV41ArtifactWorkload::passTransient())
            .fits(budget);
    };
    // Starts at the scale's minimum, or at 1 when that is zero, so the result is never below what
    // the runner accepts.
    return leastTurnBudget(std::max<std::uint64_t>(1, options.minimumBudgetBytes), "V4.1", admits);
}

}  // namespace corvane
