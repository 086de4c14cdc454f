/*
 * Carries one V4.1 run from admission to release. Admission builds the workload, prices it against
 * the stated budget, starts the reads, applies the pins and announces what was accepted; prefill
 * then reads the prompt and yields the first token, and the decode methods handle one token per
 * pass. Pricing comes first because it sets the prefill pass size and the pin plan that later
 * steps use. The sentry is armed before reads and pins begin. Release copies the final counters
 * before the workload lets go of them, and the read pipeline record is built from those copies and
 * the decode phases.
 */
#include "deepseek-v41/runner/DeepSeekV41RunEngine.hpp"

#include <algorithm>
#include <utility>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41EngineUtilities.hpp"
#include "experts/accounting/WeightReadPath.hpp"
#include "experts/step/StepTokenText.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runners/admission/RunQueueDepth.hpp"
#include "runners/engine/DecodeKnobRules.hpp"
#include "runs/contract/RunError.hpp"
#include "runs/memory/LeastBudget.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace {

// Refusals come in two kinds: this one says the artifact or workload cannot carry the run,
// refusePrompt says this prompt cannot be served. Neither returns, so the code after a failed
// check may rely on the checked value.
[[noreturn]] void refuseArtifactRunEngine(std::string reason) {
    throw RunError(RunError::ArtifactNotReady{std::move(reason)});
}
[[noreturn]] void refusePrompt(std::string reason) { throw RunError(RunError::PromptNotSupported{std::move(reason)}); }

// Without a reading the result is empty, and admit then takes the entry footprint as 0.
std::optional<std::uint64_t> machineFootprint() {
    if (const auto footprint = ProcessFootprint::current()) return footprint->footprintBytes;
    return std::nullopt;
}

std::string plural(std::int64_t count, const char* suffix) { return count == 1 ? "" : suffix; }

// "<n> one-id pass[es][ and later-turn blocks of <a>, <b> ids] (block|one-id)".
std::string laterPassesText(const DeepSeekV41PromptSchedule& schedule) {
    // Groups of one id are only counted, while wider ones are listed by size. Groups of 1, 1, 4
    // and 3 ids give "2 one-id passes and later-turn blocks of 4, 3 ids", followed by the shape of
    // the later turns.
    std::int64_t single = 0;
    std::string blocks;
    for (const auto& group : schedule.groups) {
        if (group.size() == 1) {
            ++single;
        } else {
            if (!blocks.empty()) blocks += ", ";
            blocks += std::to_string(group.size());
        }
    }
    std::string text = std::to_string(single) + " one-id pass" + plural(single, "es");
    if (!blocks.empty()) text += " and later-turn blocks of " + blocks + " ids";
    text += schedule.laterTurns == DeepSeekV41LaterTurnShape::block ? " (block)" : " (one-id)";
    return text;
}

}  // namespace

std::string readPathLine(const WeightReadPath& path) {
    // A route counts as taken when at least one read was direct or had its cached pages dropped.
    // One such read, dense or expert, is enough for the path's own text to be used.
    const auto took = [](const UncachedReadRoutes& r) { return r.directReadCount > 0 || r.cacheDroppedReadCount > 0; };
    if (path.uncachedRequested && !took(path.routes.dense) && !took(path.routes.expert)) {
        // Asked for, but no read went around the page cache: say so rather than claim a bypass.
        return "read path: page cache (uncached reads were asked for; none was made)";
    }
    return "read path: " + path.text();
}

DeepSeekV41RunEngine::DeepSeekV41RunEngine(RunRequest request, RunnerCapabilities capabilities,
                                           DeepSeekV41EffectiveKnobs knobs, bool enforcesProductMemoryPolicy,
                                           bool prefillsFirstBlockInOnePass,
                                           std::shared_ptr<DeepSeekV4LogitsDump> logitsDump, RunHandleID handle,
                                           std::shared_ptr<StopReasonCancellation> cancellation,
                                           std::shared_ptr<DeepSeekV41RunWorkloadFactory> factory,
                                           AsyncStream<RunEvent>::Continuation continuation,
                                           std::shared_ptr<RunBudgetSentry> sentry,
                                           DeepSeekV41RunEngineSettings settings)
    : DecodeRunEngine(std::move(request), std::move(capabilities), handle, cancellation, std::move(continuation),
                      settings, std::move(logitsDump), "V4.1", "block"),
      knobs_(knobs),
      enforcesProductMemoryPolicy_(enforcesProductMemoryPolicy),
      prefillsFirstBlockInOnePass_(prefillsFirstBlockInOnePass),
      cancellation_(std::move(cancellation)),
      factory_(std::move(factory)),
      sentry_(std::move(sentry)),
      settings_(std::move(settings)) {
    // Empty hooks are filled in once here, so later code calls the footprint hook and passes the
    // transient one on without testing them.
    if (!settings_.footprint) settings_.footprint = machineFootprint;
    if (!settings_.passTransient) settings_.passTransient = DeepSeekV41ArtifactWorkload::passTransient();
}

// A policy in the settings wins over the one chosen for this device.
const DeepSeekV41ProductMemoryBudget::Policy& DeepSeekV41RunEngine::policy() const {
    return settings_.policy ? *settings_.policy : DeepSeekV41ProductMemoryBudget::currentPolicy();
}

void DeepSeekV41RunEngine::adoptWorkload(std::shared_ptr<DeepSeekV41RunWorkload> workload) {
    workload_ = std::move(workload);
    // The source is taken from the workload itself, so a null workload leaves the source as it
    // was.
    if (workload_) setSource(workload_->sourceRepository(), workload_->sourceRevision());
}

void DeepSeekV41RunEngine::beginExecution() {
    // Safe to repeat: the workload's own flag makes second and later calls do nothing. Admission,
    // prefill and each decode pass call it, and a workload must have been adopted before.
    if (!workload_->beganExecution()) workload_->beginExecution();
}

// MARK: - The run

void DeepSeekV41RunEngine::admit() {
    DeepSeekV41WorkloadContext context;
    // Captures the shared cancellation by value, so this callback keeps it alive. The preparation
    // callback below captures the engine itself and must not be called after the engine is gone.
    context.checkStopped = [cancellation = cancellation_] { cancellation->throwIfStopped(); };
    context.payloadFlow = cancellation_->payloadFlow();
    context.sentry = sentry_;
    context.notePreparation = [this](const std::string& step) { notePreparation(step); };
    context.reads = WorkloadReads{settings_.uncachedReads};
    adoptWorkload(factory_->makeWorkload(request_, knobs_, context));
    // The workload is used without a null test from here on, so this check has to follow the
    // adoption directly.
    requireAdmittedWorkload();
    checkCacheLimit(knobs_.mlxCacheLimitBytes);

    const auto n = static_cast<std::int64_t>(checkTokenPrompt(workload_->maximumPositionCount()).size());
    const std::uint64_t reserved = reservation();

    // Splits the prompt into a first block and a later-turn block under the session options, or
    // under default options if the factory has none. Both counts must be stored before priceRun,
    // which reads them.
    const auto turn = DeepSeekV41StatedMemoryPlan::Request::ofTurn(
        n, request_.maximumNewTokens, factory_->sessionOptions().value_or(DeepSeekV41SessionOptions{}));
    firstBlockTokenCount_ = turn.firstBlockTokens;
    laterBlockTokenCount_ = turn.laterBlockTokens;

    // priceRun does more than return a figure: it also sets the prefill pass size and, depending
    // on the path, the product plan or the pin plan. The stated plan below counts those pins, so
    // the two calls cannot change places.
    requireBudget(priceRun(reserved, n));
    // At a stated scale what grows with the context is priced too, with or without the dial's
    // census (unless a test prices the run itself), so that a turn the budget cannot hold is refused
    // here, before its first pass, rather than stopped once its footprint passed the budget; the
    // prefill passes shrink to what the budget holds.
    if (!enforcesProductMemoryPolicy_ && !settings_.pricePinnedTier) {
        statedMemoryPlan_ = priceStatedRun(n);
        log(statedMemoryPlan_->line());
        if (!statedMemoryPlan_->fits(request_.memoryBudgetBytes)) {
            refusePrompt(statedMemoryPlan_->refusal(request_.memoryBudgetBytes));
        }
        // The smaller pass wins, since either pricing may have cut it. If the pin pricing chose
        // 512 ids and the stated plan 256, the prefill runs passes of at most 256.
        prefillPassTokens_ = std::min(prefillPassTokens_, statedMemoryPlan_->prefillPassTokens);
    }
    // A stop that arrived during pricing ends the run here, before execution begins and the sentry
    // is armed.
    throwIfStopped();
    beginExecution();

    // Read before startReads and applyPins, so the entry figure leaves out what those two go on to
    // allocate.
    entryFootprintBytes_ = settings_.footprint().value_or(0);
    sentry_->arm(entryFootprintBytes_);
    log("V4.1 entry footprint " + formatByteCount(entryFootprintBytes_) + " before pinning");

    startReads();
    // Throws if the workload does not hold what the plan asked for, so the acceptance sent by
    // announce never reports pins that are not there.
    applyPins();

    // The read-ahead's room is the read arena's read-ahead term, priced with it.
    const bool allowed = true;
    // The second argument tells whether any block is pinned. A plan that holds only routed experts
    // lists no pinned layer and counts as unpinned here.
    const DeepSeekV41DenseReadAhead readAhead =
        workload_->configureDenseReadAhead(allowed, pinPlan_ && !pinPlan_->pinnedLayerIndices().empty());
    denseReadAheadDepth_ = readAhead.depth;
    denseReadAheadBytes_ = readAhead.bytes;
    log("V4.1 dense read-ahead: " + std::to_string(denseReadAheadDepth_) + " block" +
        (denseReadAheadDepth_ >= 1 ? ", " + formatByteCount(denseReadAheadBytes_) + " held" : std::string()));

    announce();
}

std::uint64_t DeepSeekV41RunEngine::heldNow() const {
    const auto& meter = sentry_->peakMeter();
    // Without a meter, or when the meter cannot price the holdings, the process counts as holding
    // nothing and the plans start from 0.
    return meter ? meter->pricedHoldings(*settings_.holdings).value_or(0) : 0;
}

std::uint64_t DeepSeekV41RunEngine::reservation() const {
    const auto cache = static_cast<std::uint64_t>(knobs_.mlxCacheLimitBytes);
    // An overflow in the inner sum carries through the outer one as an empty result, so one test
    // below covers both additions. An arena of 300 MB, a cache of 200 MB and 50 MB of host buffers
    // reserve 550 MB.
    const auto sum =
        checkedAdd(checkedAdd(workload_->readArena().arenaBytes(), cache), workload_->plannedHostRetained().totalBytes);
    if (!sum) refuseArtifactRunEngine("the V4.1 read arena, MLX cache and retained host reservation exceed UInt64.max");
    return *sum;
}

// Returns the depth together with a word for where it came from. The request's knob comes first,
// then the settings, then a measurement, then the default; a knob or setting below 1 is raised to
// 1.
std::pair<std::int64_t, std::string> DeepSeekV41RunEngine::readQueueDepth() {
    if (request_.knobs.queueDepth) return {std::max<std::int64_t>(*request_.knobs.queueDepth, 1), "knob"};
    if (settings_.readQueueDepth) return {std::max<std::int64_t>(*settings_.readQueueDepth, 1), "settings"};
    const std::optional<std::string> file = workload_->queueDepthProbeFile();
    const std::uint64_t readBytes = workload_->readArena().expertReadBytes;
    // A measurement needs a file to read and a read size, so without either the default depth is
    // used and nothing is measured.
    if (!file || readBytes == 0) return {DeepSeekV41EffectiveKnobs::defaultQueueDepth, "default"};
    // A calibration object from the settings is used as it is; otherwise one is made and kept in
    // this engine's settings.
    if (!settings_.queueDepthCalibration) settings_.queueDepthCalibration = std::make_shared<QueueDepthCalibration>();
    const RunQueueDepth chosen = measureRunQueueDepth(
        [&]() -> std::optional<QueueDepthSpan> {
            // Reads of the size a routed expert read has, over the expert files. The probe file
            // stands in only when the workload lists no expert files, so the span is never without
            // a path.
            QueueDepthSpan span{{}, static_cast<std::int64_t>(readBytes), nullptr};
            for (const std::string& reference : workload_->expertFiles())
                span.paths.push_back((request_.artifact.root / reference).string());
            if (span.paths.empty()) span.paths.push_back((request_.artifact.root / *file).string());
            return span;
        },
        *settings_.queueDepthCalibration, DeepSeekV41EffectiveKnobs::defaultQueueDepth);
    if (chosen.measurement) return {chosen.depth, "measured"};
    // A failed measurement does not stop the run. It is logged, and the depth that came back is
    // reported under the source "default".
    if (chosen.failure) {
        log("V4.1 read queue depth: the measurement failed (" + *chosen.failure + "); depth " +
            std::to_string(chosen.depth));
    }
    return {chosen.depth, "default"};
}

void DeepSeekV41RunEngine::startReads() {
    const auto [depth, source] = readQueueDepth();
    readQueueDepth_ = depth;
    readQueueDepthSource_ = source;
    // The depth is settled before this call because the pipeline starts with it. Without a device
    // hook a null device is passed.
    workload_->startReads(depth, settings_.readDevice ? settings_.readDevice() : nullptr);
    const DeepSeekV41ReadArena arena = workload_->readArena();
    log("V4.1 read pipeline: arena " + formatByteCount(arena.arenaBytes()) + " (read-ahead " +
        formatByteCount(arena.readAheadBytes()) + ", routed runs " + formatByteCount(arena.expertRunBytes) +
        ", dense " + formatByteCount(arena.denseBytes) + "), queue depth " + std::to_string(depth) + " (" + source +
        ")");
}

// Returns the budget the run needs and stores the choices made on the way. There are three paths:
// the product policy prices the whole plan, the streaming measurement needs only the reservation,
// and a stated budget goes through the pinned tier, where pins are added on top of the
// reservation.
std::uint64_t DeepSeekV41RunEngine::priceRun(std::uint64_t reserved, std::int64_t promptTokens) {
    DeepSeekV41ProductMemoryBudget::PlanArguments arguments;
    arguments.declaredBudgetBytes = request_.memoryBudgetBytes;
    arguments.promptTokens = promptTokens;
    arguments.newTokens = request_.maximumNewTokens;
    const DeepSeekV41ReadArena arena = workload_->readArena();
    arguments.mlxCacheBytes = static_cast<std::uint64_t>(knobs_.mlxCacheLimitBytes);
    arguments.pinnedDeterministicBytes = 0;
    arguments.expertTileStrideBytes = workload_->expertTileStrideBytes();
    arguments.retainedHostBytes = workload_->plannedHostRetained().totalBytes;
    // The routed operands are the arena's reads, multiplied where they landed.
    arguments.pricesLiveOperands = false;
    // The arena is split into two terms, what it holds and its read-ahead, as in priceStatedRun.
    arguments.readArenaBytes = arena.heldBytes();
    arguments.readAheadArenaBytes = arena.readAheadBytes();
    arguments.firstBlockTokenCount = firstBlockTokenCount_;
    arguments.firstBlockIsWholePrompt = false;
    // The two prefill settings are opposites: either the whole first block is fixed as one pass,
    // or 0 is passed and the search picks the size.
    arguments.fixedPrefillPassTokens = prefillsFirstBlockInOnePass_ ? firstBlockTokenCount_ : 0;
    arguments.searchesPrefillPass = !prefillsFirstBlockInOnePass_;
    arguments.laterBlockTokenCount = laterBlockTokenCount_;
    arguments.requestedDenseReadAheadBytes = workload_->largestUnpinnedBlockReadBytes();

    if (enforcesProductMemoryPolicy_) {
        // The budget holds the whole process: the plan starts from what it holds now.
        arguments.residentAtEntryBytes = heldNow();
        productMemoryPlan_ = DeepSeekV41ProductMemoryBudget::plan(arguments, workload_->configuration(), policy(),
                                                                  settings_.passTransient);
        prefillPassTokens_ = productMemoryPlan_->prefillPassTokens;
        return productMemoryPlan_->requiredBudgetBytes;
    }

    // Starts with the whole first block as one pass. The pinned tier price, and later the stated
    // plan in admit, may only replace it with their own choice.
    prefillPassTokens_ = firstBlockTokenCount_;
    const DeepSeekV41PinnedTierRequest tier{arguments, request_.maximumNewTokens};
    if (settings_.streamsEveryWeight) {
        log("V4.1 memory dial: not planned, every weight streams at every pass (the streaming measurement)");
        // Returns before any tier is priced, so pinPlan_ stays unset and applyPins does nothing.
        return reserved;
    }
    DeepSeekV41PinnedTierPrice price;
    if (settings_.pricePinnedTier) {
        price = settings_.pricePinnedTier(*workload_, tier);
    } else {
        price = pricePinnedTier(workload_->memoryDialCensus(), tier, workload_->configuration(), policy(),
                                settings_.passTransient, settings_.residencyLimits,
                                [this](const std::string& line) { log(line); });
    }
    if (price.prefillPassTokens) prefillPassTokens_ = *price.prefillPassTokens;
    pinPlan_ = std::move(price.pinPlan);
    if (pinPlan_) {
        // The pinned tier comes on top of the reservation: 2 GB reserved, 3 GB of pins and 1 GB of
        // resident experts require 6 GB. An overflow in either addition is refused and never wraps
        // to a small figure.
        const auto required = checkedAdd(checkedAdd(reserved, pinPlan_->pinnedBytes), pinPlan_->expertHotSetBytes);
        if (!required) refuseArtifactRunEngine("the V4.1 reservation and pinned tier exceed UInt64.max");
        return *required;
    }
    if (price.noCensus) {
        log("V4.1 memory dial: nothing pinned, the artifact gives no census");
    } else if (price.floorBytes) {
        // The floor rises with the budget (the default cache is a tenth of it, and a larger budget
        // may choose a larger prefill pass), so the budget to name is the least at which this same
        // pricing pins a unit, not this budget's floor.
        const std::optional<std::uint64_t> pinsFrom = leastBudgetWhere(*price.floorBytes, [&](std::uint64_t budget) {
            // Each probe works on its own copy of the request, so the tier priced above stays as
            // it was.
            DeepSeekV41PinnedTierRequest at = tier;
            at.plan.declaredBudgetBytes = budget;
            // A cache limit set in the request holds at every budget. Otherwise the limit is
            // worked out anew for the probed budget, or the answer would belong to the cache of
            // the present one.
            if (!request_.knobs.mlxCacheLimitBytes) {
                at.plan.mlxCacheBytes = DecodeKnobRules::statedCacheLimitBytes(budget);
            }
            // Uses the same pricing as the run itself, but without a log function, so the search
            // adds no lines to the log.
            const DeepSeekV41PinnedTierPrice priced =
                settings_.pricePinnedTier
                    ? settings_.pricePinnedTier(*workload_, at)
                    : pricePinnedTier(workload_->memoryDialCensus(), at, workload_->configuration(), policy(),
                                      settings_.passTransient, settings_.residencyLimits, nullptr);
            // A plan alone is not enough, since it may hold nothing. Either pinned bytes or
            // resident experts make the budget count as pinning.
            return priced.pinPlan && (priced.pinPlan->pinnedBytes > 0 || priced.pinPlan->expertHotSetBytes > 0);
        });
        const std::string pins = pinsFrom ? "the memory dial pins from " + formatByteCount(*pinsFrom) + " (" +
                                                std::to_string(*pinsFrom) + " bytes)"
                                          : "the memory dial pins at no budget";
        log("V4.1 memory dial: nothing pinned, " + pins + "; the budget " +
            formatByteCount(request_.memoryBudgetBytes) + " is below the working-set floor " +
            formatByteCount(*price.floorBytes) + " (" + std::to_string(*price.floorBytes) + " bytes)");
    }
    // A test's pricing stands for the whole price; otherwise the stated memory plan that follows
    // prices what the turn holds without pins (the product policy's padded terms are the published
    // geometry's, not this artifact's).
    if (settings_.pricePinnedTier && !price.noCensus) return std::max(reserved, price.unpaddedRequirementBytes);
    return reserved;
}

DeepSeekV41StatedMemoryPlan DeepSeekV41RunEngine::priceStatedRun(std::int64_t promptTokens) const {
    DeepSeekV41StatedMemoryPlan::Holdings holdings;
    const DeepSeekV41ReadArena arena = workload_->readArena();
    // In admit this runs before the reads start and the pins are applied, so the arena and the
    // pinned bytes are added below as terms of their own.
    holdings.residentBytes = heldNow();
    holdings.widestBlockBytes = workload_->largestUnpinnedBlockReadBytes();
    // The read pipeline's read-ahead term, and the rest of its arena (the routed operands are its
    // reads, multiplied where they landed).
    holdings.readAheadBytes = arena.readAheadBytes();
    holdings.readArenaBytes = arena.heldBytes();
    holdings.cacheBytes = static_cast<std::uint64_t>(knobs_.mlxCacheLimitBytes);
    holdings.retainedHostBytes = workload_->plannedHostRetained().totalBytes;
    // Resident experts count as pinned memory along with the blocks. Without a plan the term keeps
    // its initial value.
    if (pinPlan_) {
        const auto pinned = checkedAdd(pinPlan_->pinnedBytes, pinPlan_->expertHotSetBytes);
        if (!pinned) refuseArtifactRunEngine("the V4.1 pinned tier exceeds UInt64.max");
        holdings.pinnedBytes = *pinned;
    }
    const DeepSeekV41StatedMemoryPlan::Request shape{promptTokens, request_.maximumNewTokens, firstBlockTokenCount_,
                                                     laterBlockTokenCount_};
    // An empty value lets the plan choose the pass size from the budget, while a set one holds it
    // to the whole first block.
    const std::optional<std::int64_t> fixed =
        prefillsFirstBlockInOnePass_ ? std::optional<std::int64_t>(firstBlockTokenCount_) : std::nullopt;
    return DeepSeekV41StatedMemoryPlan::choose(workload_->configuration(), shape, fixed, request_.memoryBudgetBytes,
                                               holdings, settings_.passTransient);
}

void DeepSeekV41RunEngine::applyPins() {
    // A plan with resident experts but no pinned bytes still has work to do, so both figures must
    // be zero before it is skipped.
    if (!pinPlan_ || (pinPlan_->pinnedBytes == 0 && pinPlan_->expertHotSetBytes == 0)) return;
    const auto experts = DeepSeekV41RunEngineUtilities::residentExpertProjections(*pinPlan_);
    workload_->applyPinPlan(pinPlan_->pinnedLayerIndices(), pinPlan_->pinsOutputHead(), experts);
    // A plan the artifact did not carry out in full is refused, never reported as applied.
    DeepSeekV41RunEngineUtilities::requirePinsHeld(*pinPlan_, workload_->pinnedBlockCount(), workload_->pinsHead(),
                                                   workload_->pinnedTierBytes(), workload_->residentExpertBytes());
}

// Looks for the best figures available: the live peak first, then the record kept at release, and
// last the planned figures with a peak of zero.
DeepSeekV41HostRetainedMemoryRecord DeepSeekV41RunEngine::hostRetainedRecord() const {
    if (const auto peak = workload_->peakHostRetained()) {
        return {workload_->plannedHostRetained(), *peak, std::nullopt};
    }
    if (auto released = workload_->releasedHostRetained()) return *released;
    return {workload_->plannedHostRetained(), DeepSeekV41HostRetainedMemory::zero(), std::nullopt};
}

void DeepSeekV41RunEngine::announce() {
    emit({RunEvent::Telemetry{makeTelemetry("execution floor", RunGenerationStage::preparing, true)}});

    // The acceptance carries the read-ahead that configureDenseReadAhead granted in place of the
    // requested one, so announce has to run after that call.
    RunKnobs effective = knobs_.runKnobs();
    effective.deterministicReadAheadLayers = denseReadAheadDepth_;
    effective.readAheadReserveBytes = denseReadAheadBytes_;
    emit({RunEvent::Accepted{acceptance(pinPlan_, effective)}});

    if (pinPlan_) {
        const std::int64_t layers = pinPlan_->layerCount.value_or(0);
        std::string line = "V4.1 memory dial: " + std::to_string(pinPlan_->pinnedLayers.size()) + " of " +
                           std::to_string(layers) + " blocks" + (pinPlan_->pinsOutputHead() ? " + output head" : "") +
                           " pinned, " + formatByteCount(pinPlan_->pinnedBytes) + " resident";
        // A pinned Engram block holds its Engram table with it.
        std::int64_t tables = 0;
        for (const std::int64_t block : pinPlan_->pinnedLayerIndices()) {
            if (workload_->configuration().isEngramBlock(block)) ++tables;
        }
        if (tables > 0) line += " (with the Engram tables of " + std::to_string(tables) + " blocks)";
        // The total counts three projections per block, so with 40 layers the line reads "of 120
        // block projections".
        if (pinPlan_->residentExperts && !pinPlan_->residentExperts->empty()) {
            line += ", routed experts held whole for " + std::to_string(pinPlan_->residentExperts->size()) + " of " +
                    std::to_string(3 * layers) + " block projections (" + formatByteCount(pinPlan_->expertHotSetBytes) +
                    ")";
        }
        line += ", " + formatByteCount(pinPlan_->projectedBytesPerTokenSaved) + " saved per later pass, " +
                formatByteCount(pinPlan_->inlineBytesPerToken) + " read per later pass";
        log(line);
    }
    log(sourceLine(workload_->readArena().arenaBytes()));
    if (const auto& plan = productMemoryPlan_) {
        log("V4.1 bounded memory plan: retained state " + formatByteCount(plan->retainedStateBytes) +
            ", one-block replacement " + formatByteCount(plan->replacementBlockStateBytes) +
            ", retained host buffers " + formatByteCount(plan->retainedHostBytes) +
            ", prefill pass beyond the envelope's " + formatByteCount(plan->prefillPassTransientBytes) + ", headroom " +
            formatByteCount(plan->headroomBytes));
    }
    {
        const std::int64_t t = prefillPassTokens_;
        const std::int64_t f = firstBlockTokenCount_;
        // Rounds up, so a first block of 2000 ids in passes of at most 768 takes 3 passes. The
        // lower limits keep a negative count and a division by zero out.
        const std::int64_t passes = ceilingDivide(std::max<std::int64_t>(f, 0), std::max<std::int64_t>(t, 1));
        std::string line = "V4.1 prefill: a " + std::to_string(f) + "-id first block in " + std::to_string(passes) +
                           " pass" + plural(passes, "es") + " of at most " + std::to_string(t) + " ids";
        // A later block of fewer than two ids would be a plain one-id pass, so it gets no mention.
        if (laterBlockTokenCount_ >= 2) {
            line += "; a later turn of up to " + std::to_string(laterBlockTokenCount_) +
                    " ids as one block in passes of at most " + std::to_string(t);
        }
        log(line);
    }
    log("V4.1 " + hostRetainedRecord().description());
}

void DeepSeekV41RunEngine::prefill() {
    // The prompt, through the turn's schedule.
    const std::vector<std::int64_t>& ids = std::get<Prompt::TokenIDs>(request_.prompt.value).ids;
    // The last generated id is not fed back and takes no position, so 100 prompt ids and 20 new
    // tokens need 119 positions.
    const std::int64_t positionLimit = static_cast<std::int64_t>(ids.size()) + request_.maximumNewTokens - 1;
    phaseName_ = "prefill";
    generationStage_ = RunGenerationStage::prefill;
    const std::int64_t passTokens = std::max<std::int64_t>(prefillPassTokens_, 1);
    // The schedule decides how the prompt is read: an optional first block, then groups that are
    // either one id or a later block. Session state that can be continued leaves fewer ids to
    // read, while a replay reads the conversation again.
    const DeepSeekV41PromptSchedule schedule = workload_->prepareSession(ids, positionLimit, passTokens);
    if (const auto* continued = std::get_if<DeepSeekV41PromptSchedule::Continued>(&schedule.path)) {
        log("V4.1 continued: " + std::to_string(continued->reusedPositions) + " positions restored, then " +
            laterPassesText(schedule));
    } else if (std::holds_alternative<DeepSeekV41PromptSchedule::Replayed>(schedule.path)) {
        log("V4.1 replay: " + std::to_string(schedule.block.size()) + "-id first block, then " +
            laterPassesText(schedule) + "; " + schedule.fallbackReason.value_or("no session state"));
    }
    promptPassTotal_ = schedule.passCount(passTokens);
    promptPassesCompleted_ = 0;
    const bool replayed = std::holds_alternative<DeepSeekV41PromptSchedule::Replayed>(schedule.path);
    // Replay progress is shown only on the replay path. It starts at the size of the first block
    // and grows with each group; clearing it otherwise keeps old progress out of the phase events.
    if (replayed) {
        replay_ = RunReplayProgress{static_cast<std::int64_t>(schedule.block.size()), schedule.totalPositions()};
    } else {
        replay_.reset();
    }
    sendPhase("reading prompt");

    markPassStart();
    workload_->setCountingPhase(DeepSeekV41ExpertCountingPhase::prefill);
    const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
    // Handed down to the workload so that the budget can also be checked inside a pass, not just
    // before it.
    const DeepSeekV41RunWorkload::BudgetCheck check = [this] { sentry_->checkBudget(); };
    const DeepSeekV41RunWorkload::BlockProgress progress = [this](std::int64_t completed, std::int64_t total) {
        reportUnitProgress(completed, total);
    };

    // Holds the step of the latest pass. Whatever is left here after the loop supplies the first
    // new token.
    std::optional<DeepSeekV41Step> current;
    if (!schedule.block.empty()) {
        sentry_->checkBudget();
        beginExecution();
        if (!workload_->hasModel()) refuseArtifactRunEngine("the V4.1 workload was already released");
        current = workload_->prefill(schedule.block, positionLimit, passTokens, check, progress);
        workload_->checkpointAfterPass();
    }
    // p is the next position to fill, and previousLast and previousWide describe the pass just
    // run. With p at 5, a group of 3 ids moves p to 8 and makes 7 the last position of a wide
    // pass.
    std::int64_t p = schedule.leadingPositions();
    std::int64_t previousLast = static_cast<std::int64_t>(schedule.block.size()) - 1;
    bool previousWide = !schedule.block.empty();
    for (const auto& group : schedule.groups) {
        // Each prompt pass is closed only when another follows it. The final one stays open,
        // because its step goes to acceptToken after the loop and not to completePromptPass.
        if (current) completePromptPass(*current, previousLast, previousWide);
        const auto size = static_cast<std::int64_t>(group.size());
        if (replay_) replay_ = RunReplayProgress{p + size, schedule.totalPositions()};
        sendPhase("reading prompt");
        // A single id takes the decode path. A wider group extends the existing state in passes of
        // at most passTokens, which is why it needs both a model and a prefill state.
        if (size == 1) {
            current = workload_->decodeStep(group.front(), progress);
        } else {
            sentry_->checkBudget();
            beginExecution();
            if (!workload_->hasModel() || !workload_->hasState()) {
                refuseArtifactRunEngine("a V4.1 later block has no admitted artifact and prefill state");
            }
            current = workload_->extend(group, passTokens, check, progress);
            workload_->checkpointAfterPass();
        }
        p += size;
        previousLast = p - 1;
        previousWide = size > 1;
    }
    // Cleared before the token is accepted, so nothing reported from here on still looks like
    // prompt reading.
    replay_.reset();
    promptPassTotal_ = 0;
    // Reached when the schedule has neither a first block nor groups, which leaves no logits to
    // take a token from.
    if (!current) refuseArtifactRunEngine("the V4.1 prompt schedule ran no pass");
    acceptToken(*current, true, MonotonicClock::secondsSince(t0));

    // Everything up to here counts as prefill. The counters saved next are the zero point that
    // readPipelineRecord subtracts, so they must be taken before the first decode pass reads
    // anything.
    workload_->setCountingPhase(DeepSeekV41ExpertCountingPhase::decode);
    decodeReadsStart_ = workload_->readCounters();
    const DeepSeekV41Model* passModel = workload_->passModel();
    // Remembers how many planned passes the prompt left in the model's list, so that finishDecode
    // can skip them. Without a model the count is 0.
    plannedBeforeDecode_ = passModel ? passModel->plannedPassCounts().size() : 0;
}

void DeepSeekV41RunEngine::beginPass() {
    markPassStart();
    const DeepSeekV41Model* passModel = workload_->passModel();
    // passAccepted compares against this count to tell whether the pass added a plan of its own.
    plannedBeforePass_ = passModel ? passModel->plannedPassCounts().size() : 0;
}

DecodePass DeepSeekV41RunEngine::decodeOne(std::int64_t lastToken) {
    // The budget is checked before the pass starts, and the same check is handed to the workload
    // for use during it.
    sentry_->checkBudget();
    beginExecution();
    if (!workload_->hasModel() || !workload_->hasState()) {
        refuseArtifactRunEngine("V4.1 decode has no admitted artifact and prefill state");
    }
    DeepSeekV41Step step = workload_->decode(
        lastToken, [this] { sentry_->checkBudget(); },
        [this](std::int64_t completed, std::int64_t total) { reportUnitProgress(completed, total); });
    // The checkpoint follows a pass that returned normally; if decode throws, it is skipped.
    workload_->checkpointAfterPass();
    return DecodePass{step.greedyTokenID, std::move(step.logits), step.completedBlocks};
}

void DeepSeekV41RunEngine::passAccepted() {
    const DeepSeekV41Model* passModel = workload_->passModel();
    // Logs only when the list has grown since beginPass. Without this test a pass that planned
    // nothing would repeat the counts of an earlier one.
    if (passModel && passModel->plannedPassCounts().size() > plannedBeforePass_)
        log(phaseName_ + ": " + stepCountsText(passModel->plannedPassCounts().back()));
}

void DeepSeekV41RunEngine::finishDecode() {
    const DeepSeekV41Model* passModel = workload_->passModel();
    if (passModel && passModel->plannedPassCounts().size() > plannedBeforeDecode_) {
        // Copies only the entries added since decode began: with 4 at that point and 10 now, the
        // summary covers the last 6.
        const std::vector<StepTokenCounts> decodePasses(
            passModel->plannedPassCounts().begin() + static_cast<std::ptrdiff_t>(plannedBeforeDecode_),
            passModel->plannedPassCounts().end());
        // The priced arena exists only when admit made a stated plan, so under the product policy
        // the summary line gets no priced figure.
        const auto priced = statedMemoryPlan_ ? std::optional(statedMemoryPlan_->stepArenaBytes) : std::nullopt;
        log(decodeStepsLine(decodePasses, passModel->step().arenaBytes(), priced, passModel->step().planCount()));
    }
}

std::shared_ptr<const ArtifactRuntimeAuthority> DeepSeekV41RunEngine::runtimeAuthority() const {
    // Null until a workload has been adopted.
    return workload_ ? workload_->authority() : nullptr;
}

// MARK: - Teardown

void DeepSeekV41RunEngine::releaseWorkload() {
    // These copies must come before release(), after which the workload no longer has to answer
    // for its pins, counters and arena pages.
    terminalReadAccounting_ = readSnapshot();
    terminalPinnedBytes_ = workload_->pinnedTierBytes();
    terminalPinnedBlocks_ = workload_->pinnedBlockCount();
    terminalPinsHead_ = workload_->pinsHead();
    terminalReadCounters_ = workload_->readCounters();
    terminalArenaPages_ = workload_->readArenaPages();
    workload_->release();
    // The expert readers hand their routes over as the release retires them; a completed run
    // states the path last before its end.
    if (completedRun_) {
        // Without read accounting the routes are empty, so a run that asked for uncached reads
        // then reports the page cache.
        const auto& reads = workload_->readAccounting();
        const WeightReadPath path{settings_.uncachedReads, reads ? reads->routes() : WeightReadRoutes{}};
        log(readPathLine(path));
    }
}

void DeepSeekV41RunEngine::closePeak() {
    if (sentry_->peakMeter()) sentry_->peakMeter()->close();
}

}  // namespace corvane

namespace corvane {

std::optional<nlohmann::ordered_json> DeepSeekV41RunEngine::readPipelineRecord() const {
    // Needs both ends of the stretch: the counters saved when prefill finished and those copied at
    // release. If either is missing there is no record.
    if (!decodeReadsStart_ || !terminalReadCounters_) return std::nullopt;
    const ReadPipelineCounters stretch = terminalReadCounters_->since(*decodeReadsStart_);
    double seconds = 0;
    double expertPhase = 0;
    double reclaim = 0;
    for (const DeepSeekV4PhaseMetrics& pass : phases_.decode()) {
        // A pass without a measured time adds nothing to the total.
        seconds += pass.passSeconds.value_or(0);
        expertPhase += pass.expertPhaseSeconds;
        reclaim += pass.reclaimSeconds;
    }
    nlohmann::ordered_json record;
    record["queueDepth"] = readQueueDepth_;
    record["queueDepthSource"] = readQueueDepthSource_;
    if (workload_) record["arena"] = workload_->readArena();
    if (terminalArenaPages_) {
        nlohmann::json pages;
        to_json(pages, *terminalArenaPages_);
        record["arenaPages"] = pages;
    }
    nlohmann::ordered_json counters;
    to_json(counters, stretch);
    record["decodeCounters"] = counters;
    record["decodeSeconds"] = seconds;
    // Shares are left out when no decode time was measured, since every one of them divides by it.
    if (seconds > 0) {
        const double expertWait = stretch.kind(ReadKind::expert).waitSeconds;
        // Reads of the remaining kind count as dense waiting, so their time does not end up in the
        // dense compute share.
        const double denseWait = stretch.kind(ReadKind::dense).waitSeconds + stretch.kind(ReadKind::other).waitSeconds;
        // The expert phase includes its waiting for reads, so the wait is taken off. The limit at
        // 0 covers a wait that was measured longer than the phase.
        const double expertCompute = std::max(0.0, expertPhase - expertWait);
        const double overhead = reclaim;
        // Dense compute is what is left over. Of 10 s with a 4 s expert phase, 1.5 s expert wait,
        // 2 s dense wait and 0.5 s reclaim, expert compute is 2.5 s and dense compute 3.5 s. The
        // two waits, two computes and overhead add up to 1 unless a limit at 0 took effect.
        const double denseCompute = std::max(0.0, seconds - expertWait - denseWait - expertCompute - overhead);
        const auto landed = static_cast<double>(stretch.bytesLanded());
        // Device busy time and overlap run alongside the other shares and are not part of that
        // sum. They are capped at 1 because they are measured apart from the pass times.
        record["shares"] = {{"deviceBusy", std::min(1.0, stretch.busySeconds / seconds)},
                            {"overlap", std::min(1.0, stretch.overlapSeconds / seconds)},
                            {"expertReadWait", expertWait / seconds},
                            {"denseReadWait", denseWait / seconds},
                            {"expertCompute", expertCompute / seconds},
                            {"denseCompute", denseCompute / seconds},
                            {"overhead", overhead / seconds},
                            {"bytesPerBusySecond", stretch.busySeconds > 0 ? landed / stretch.busySeconds : 0.0},
                            {"bytesPerSecond", landed / seconds}};
    }
    return record;
}

}  // namespace corvane
