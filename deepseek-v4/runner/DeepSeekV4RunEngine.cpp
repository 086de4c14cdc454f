/*
 * Drives a DeepSeek V4 decode run from admission to release, filling in the hooks of the shared
 * decode engine. Admission obtains a workload, checks and prices the request, applies the pins and
 * opens the read pipeline; the prefill then processes the whole prompt, and decoding feeds back
 * one token at a time. Around a pass, counters are read at the start and subtracted at the end, so
 * per-pass figures are differences between two readings. The workload and the pipeline are the
 * central shared state, and the release step copies out their last figures before dropping both.
 */
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"

#include <set>
#include <utility>

#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "experts/accounting/PassPhaseRecord.hpp"
#include "experts/step/StepTokenText.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessReadBytes.hpp"
#include "runners/admission/ReadPipelineLine.hpp"
#include "runners/admission/RunQueueDepth.hpp"
#include "runners/engine/PipelineReadAccounting.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"
#include "runs/contract/RunError.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/parallel/ThreadPool.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace {

RunError artifactNotReady(std::string reason) { return RunError(RunError::ArtifactNotReady{std::move(reason)}); }

// Gives the peak meter its opening value. When the process footprint cannot be read the result is
// absent rather than zero, so the two cases stay distinct.
std::optional<std::uint64_t> lifetimePeakNow() {
    if (const auto footprint = ProcessFootprint::current()) return footprint->peakFootprintBytes;
    return std::nullopt;
}

}  // namespace

// The base class is constructed before the members, so it reads `cancellation`, `settings` and
// `settings.logitsDump` while they are still intact; the moves into members come later. The body
// must use `settings_`, because the parameter has been moved from by then.
DeepSeekV4RunEngine::DeepSeekV4RunEngine(RunRequest request, RunnerCapabilities capabilities,
                                         DeepSeekV4EffectiveKnobs knobs, bool enforcesProductMemoryPolicy,
                                         bool plansPinnedTier, RunHandleID handle,
                                         std::shared_ptr<DeepSeekV4RunCancellation> cancellation,
                                         std::shared_ptr<DeepSeekV4RunWorkloadFactory> factory,
                                         AsyncStream<RunEvent>::Continuation continuation,
                                         DeepSeekV4RunEngineSettings settings)
    : DecodeRunEngine(std::move(request), std::move(capabilities), handle, cancellation, std::move(continuation),
                      settings, settings.logitsDump, "V4", "layer"),
      knobs_(knobs),
      enforcesProductMemoryPolicy_(enforcesProductMemoryPolicy),
      plansPinnedTier_(plansPinnedTier),
      cancellation_(std::move(cancellation)),
      factory_(std::move(factory)),
      settings_(std::move(settings)) {
    // The meter has to exist before the sentry, which is handed the same object, so what the
    // sentry works on is the peak that runPeak() reports.
    peak_ = std::make_shared<RunPeakMeter>(lifetimePeakNow(), settings_.peakFiles);
    // The mark counts from the engine's creation, where the run begins.
    sentry_ = std::make_unique<RunBudgetSentry>(request_.memoryBudgetBytes, nullptr, nullptr,
                                                RunBudgetSentry::processFootprintProbe(), peak_);
    sentry_->arm(0, RunBudgetSentry::MarkFrom::meterOpening);
}

// A null workload is accepted and leaves the source repository and revision as they were.
void DeepSeekV4RunEngine::adoptWorkload(std::shared_ptr<DeepSeekV4RunWorkload> workload) {
    workload_ = std::move(workload);
    if (workload_) setSource(workload_->sourceRepository(), workload_->sourceRevision());
}

// Takes the opening readings that emitPhaseSummary and recordPinnedServed later subtract. With a
// workload, the old boundaries are reset first, so a reading that is unavailable now leaves an
// absent value instead of one from the previous pass.
void DeepSeekV4RunEngine::markPassStart() {
    phases_.markPassStart(phaseMetricsNow());
    if (!workload_) {
        pinnedServedBoundary_.reset();
        return;
    }
    passReadBoundary_.reset();
    if (pipeline_) passReadBoundary_ = pipeline_->counters();
    passStartTick_ = MonotonicClock::nowNanoseconds();
    lastLayerEndTick_.reset();
    const auto snapshot = readSnapshot();
    pinnedServedBoundary_.reset();
    // An overflowed snapshot cannot serve as a starting point, so the pass then records no pinned
    // figure.
    if (snapshot && !snapshot->didOverflow) pinnedServedBoundary_ = snapshot->pinnedServedBytes;
}

std::optional<DeepSeekV4PhaseMetrics> DeepSeekV4RunEngine::phaseMetricsNow() const {
    if (!workload_ || !workload_->phaseAccounting()) return std::nullopt;
    return workload_->phaseAccounting()->metrics();
}

// The snapshot saved by releaseWorkload takes precedence, so byte figures can still be reported
// once the workload is gone.
std::optional<DeepSeekV4ReadAccountingSnapshot> DeepSeekV4RunEngine::readSnapshot() const {
    if (terminalReadAccounting_) return terminalReadAccounting_;
    if (workload_) return workload_->readSnapshot();
    return std::nullopt;
}

std::shared_ptr<const ArtifactRuntimeAuthority> DeepSeekV4RunEngine::runtimeAuthority() const {
    return workload_ ? workload_->authority() : nullptr;
}

// MARK: - Per-pass bookkeeping

void DeepSeekV4RunEngine::recordPassFigures(bool isPrefill, double seconds) {
    emitPhaseSummary(isPrefill, seconds);
    recordPinnedServed(isPrefill);
}

// Overwrites passStep_, so the cost of an earlier pass that was not accepted is not logged for
// this one.
DecodePass DeepSeekV4RunEngine::takePass(DeepSeekV4PassResult result) {
    passStep_ = result.step;
    return DecodePass{result.tokenID, std::move(result.logits), result.completedLayers};
}

// The exchange empties passStep_ as it reads it, so a second call for the same pass does nothing.
// Both passAccepted and prefill can therefore call it without a step entering decodeSteps_ twice.
void DeepSeekV4RunEngine::logStep() {
    if (const std::optional<DeepSeekV4PassStep> step = std::exchange(passStep_, std::nullopt)) {
        decodeSteps_.push_back(*step);
        log(phaseName_ + ": " + stepCountsText(step->counts));
    }
}

void DeepSeekV4RunEngine::passAccepted() { logStep(); }

// The callback holds a bare `this`, so it must not be called after the engine is destroyed.
DeepSeekV4RunWorkload::LayerProgress DeepSeekV4RunEngine::layerProgress() {
    return [this](std::int64_t completed, std::int64_t total) { reportUnitProgress(completed, total); };
}

// closePass works from the metrics read now and those handed over in markPassStart; if it yields
// no record, the pass gets neither an event nor a log line.
void DeepSeekV4RunEngine::emitPhaseSummary(bool isPrefill, double seconds) {
    std::optional<PassPhaseRecord> record = phases_.closePass(phaseMetricsNow(), seconds, isPrefill);
    if (!record) return;

    RunPhaseSummary& summary = record->summary;
    // Beside the pass: the layers' time, and the read pipeline's activity over the pass (time with
    // a read at the device, and with reads at the device while no consumer waited).
    if (lastLayerEndTick_ && *lastLayerEndTick_ > passStartTick_) {
        // Ticks are nanoseconds: a start of 1,000,000,000 and a last layer end of 3,500,000,000
        // give 2.5 seconds. The test above keeps the unsigned subtraction from wrapping.
        summary.terms.push_back(RunPhaseTerm{std::string(RunPhaseTermName::layerTotal),
                                             static_cast<double>(*lastLayerEndTick_ - passStartTick_) / 1e9,
                                             std::nullopt, true});
    }
    // Taking the boundary out leaves passReadBoundary_ empty, so the same opening reading cannot
    // be charged to two passes. The pipeline needs its own test because it is opened late in
    // admission and dropped at release.
    if (const std::optional<ReadPipelineCounters> boundary = std::exchange(passReadBoundary_, std::nullopt);
        boundary && pipeline_) {
        const ReadPipelineCounters pass = pipeline_->counters().since(*boundary);
        // Landed reads are summed over the kinds: 40 of one kind and 25 of another put a count of
        // 65 on the busy term.
        std::uint64_t landed = 0;
        for (const auto& kind : pass.kinds) landed += kind.landed;
        summary.terms.push_back(RunPhaseTerm{std::string(ReadComputeTermName::readBusy), pass.busySeconds,
                                             static_cast<std::int64_t>(landed), false});
        summary.terms.push_back(RunPhaseTerm{std::string(ReadComputeTermName::readComputeOverlap), pass.overlapSeconds,
                                             std::nullopt, false});
    }
    // The event carries the terms added above; the log line is made from the phase metrics and
    // does not.
    emit({RunEvent::PhaseSummary{summary}});
    log(record->metrics.phaseLine());
}

// Stores what the pinned tier served between two readings of a running total: 700 at the start and
// 1,000 now give 300. A missing or overflowed snapshot records nothing, nor does a total below the
// boundary, where the unsigned difference would wrap. A skipped decode pass adds no placeholder,
// so positions in decodePinnedServedBytes_ need not match pass numbers.
void DeepSeekV4RunEngine::recordPinnedServed(bool isPrefill) {
    const std::optional<std::uint64_t> boundary = std::exchange(pinnedServedBoundary_, std::nullopt);
    if (!boundary || !workload_) return;
    const auto snapshot = readSnapshot();
    if (!snapshot || snapshot->didOverflow || snapshot->pinnedServedBytes < *boundary) return;
    const std::uint64_t served = snapshot->pinnedServedBytes - *boundary;
    if (isPrefill) {
        prefillPinnedServedBytes_ = served;
    } else {
        decodePinnedServedBytes_.push_back(served);
    }
}

std::uint64_t DeepSeekV4RunEngine::chargePeak(const HarnessTelemetry& sample, bool charges) {
    (void)charges;
    // The sample goes to the sentry whatever `charges` says. The reclaim policy is shown the
    // current footprint instead of the charged figure, since a peak does not fall when memory is
    // given back.
    const std::uint64_t charged = sentry_->sampleFootprint(sample.footprintBytes, sample.peakFootprintBytes);
    if (const auto& policy = cancellation_->executionControl()->boundaryReclaim()) {
        policy->observe(sample.footprintBytes);
    }
    return charged;
}

void DeepSeekV4RunEngine::completeTelemetry(RunTelemetry& telemetry) const {
    telemetry.instrumentation = RunInstrumentationTelemetry{};
}

// MARK: - The run

void DeepSeekV4RunEngine::admit() {
    // The order of admission matters: pricing needs the workload's configuration and read arena,
    // the pins come from the priced plan, and the pipeline is opened after the budget and stop
    // checks, so a run that throws there has created no pipeline.
    adoptWorkload(factory_->makeWorkload(request_, knobs_, cancellation_, WorkloadReads{settings_.uncachedReads}));
    requireAdmittedWorkload();
    checkCacheLimit(knobs_.mlxCacheLimitBytes);
    // The sum is tested for overflow and then dropped; the product price receives the two amounts
    // separately.
    const auto reservation =
        checkedAdd(static_cast<std::uint64_t>(knobs_.mlxCacheLimitBytes), workload_->readArena().arenaBytes());
    if (!reservation) throw artifactNotReady("the V4 read arena and MLX cache reservation exceed UInt64.max");

    const std::vector<std::int64_t>& ids = checkTokenPrompt(workload_->maximumPositionCount());
    requireBudget(priceRun(static_cast<std::int64_t>(ids.size())));
    throwIfStopped();
    applyPins();
    openReadPipeline();
    announce();
}

// Builds a new set of inputs at each call, so the resident figure reflects what the process holds
// at that moment. When the holdings cannot be determined, residentBytes keeps its default.
DeepSeekV4StatedRunInputs DeepSeekV4RunEngine::statedRunInputs(std::int64_t promptTokens) const {
    DeepSeekV4StatedRunInputs inputs;
    inputs.configuration = workload_->configuration();
    inputs.census = workload_->memoryCensus();
    inputs.readArena = workload_->readArena();
    inputs.knobs = knobs_;
    inputs.floorCacheBytes = DeepSeekV4EffectiveKnobs::floorCacheLimitBytes(request_.knobs);
    if (const auto held = RunPeakMeter::pricedHoldingsAfterTrim(*settings_.holdings, settings_.peakFiles))
        inputs.residentBytes = *held;
    inputs.workerThreads = static_cast<std::int64_t>(tensor::parallel_thread_count());
    inputs.budgetBytes = request_.memoryBudgetBytes;
    inputs.promptTokens = promptTokens;
    inputs.newTokens = request_.maximumNewTokens;
    return inputs;
}

// A depth stated in the request wins and skips the probe: a request for 16 gives 16 even when a
// calibration is set.
std::int64_t DeepSeekV4RunEngine::readQueueDepth() {
    if (request_.knobs.queueDepth) return *request_.knobs.queueDepth;
    if (!settings_.queueDepthCalibration) return knobs_.queueDepth;
    const RunQueueDepth chosen = measureRunQueueDepth(
        [&]() -> std::optional<QueueDepthSpan> {
            std::optional<DeepSeekV4RunWorkload::ProbeFiles> probe = workload_->queueDepthProbeFiles();
            if (!probe) return std::nullopt;
            return QueueDepthSpan::overDescriptors(std::move(probe->descriptors), probe->readSizeBytes);
        },
        *settings_.queueDepthCalibration, knobs_.queueDepth);
    if (const std::optional<std::string> line = runQueueDepthLine(chosen)) log(*line);
    return chosen.depth;
}

void DeepSeekV4RunEngine::openReadPipeline() {
    const DeepSeekV4ReadArenaPlan arena = workload_->readArena();
    const std::int64_t queueDepth = readQueueDepth();
    pipeline_ = std::make_shared<ReadPipeline>(arena.pipelineConfiguration(queueDepth, settings_.uncachedReads),
                                               settings_.readDevice ? settings_.readDevice() : nullptr);
    // The depth is written back from the pipeline's own configuration, so that what is later
    // reported from knobs_ reflects the depth the pipeline runs at.
    knobs_.queueDepth = pipeline_->configuration().queueDepth;
    workload_->attachReadPipeline(pipeline_);
    log(readPipelineLine(*pipeline_, arena.text()));
}

// The caller's setting is tested first, so a run that is off for both reasons states the caller's.
std::string DeepSeekV4RunEngine::pinnedTierOffReason() const {
    if (!settings_.plansPinnedTier) return "this run streams every layer, as its caller asked";
    if (!plansPinnedTier_) return "the product scale (a budget of at most 2,000,000,000 bytes) plans no pinned tier";
    return {};
}

// Leaves pinnedTier_ and pinPlan_ untouched; priceRun is what stores them.
DeepSeekV4PinnedTier DeepSeekV4RunEngine::planPinnedTier(std::int64_t promptTokens) const {
    if (!workload_) return DeepSeekV4PinnedTier::off("the V4 workload was already released");
    if (std::string reason = pinnedTierOffReason(); !reason.empty()) return DeepSeekV4PinnedTier::off(reason);
    return DeepSeekV4StatedRunPrice::planPinnedTier(statedRunInputs(promptTokens));
}

std::uint64_t DeepSeekV4RunEngine::priceRun(std::int64_t promptTokens) {
    // On the bounded path the tier is planned first because its pinned bytes are an input of the
    // price; without a plan they count as 0.
    if (enforcesProductMemoryPolicy_) {
        pinnedTier_ = planPinnedTier(promptTokens);
        pinPlan_ = pinnedTier_.plan;
        productMemoryPlan_ = DeepSeekV4ProductMemoryPlan::price(
            request_.memoryBudgetBytes, workload_->configuration(), promptTokens, request_.maximumNewTokens,
            workload_->readArena().arenaBytes(), static_cast<std::uint64_t>(knobs_.mlxCacheLimitBytes),
            pinPlan_ ? pinPlan_->pinnedBytes : 0);
        return productMemoryPlan_->requiredBudgetBytes;
    }
    // What grows with the context is priced too, so that a turn the budget cannot hold is refused
    // here, before any weight is read, rather than stopped once its footprint passed the budget.
    DeepSeekV4StatedRunInputs inputs = statedRunInputs(promptTokens);
    // An empty reason is the signal that pinning is allowed, and deriving the flag from it keeps
    // the two fields from disagreeing.
    inputs.unplannedReason = pinnedTierOffReason();
    inputs.plansPinnedTier = inputs.unplannedReason.empty();
    const DeepSeekV4StatedRunPrice price = DeepSeekV4StatedRunPrice::price(inputs);
    pinnedTier_ = price.pinnedTier;
    pinPlan_ = pinnedTier_.plan;
    // A budget under the reservation returns before a plan is stored. With 10 GB allowed and 12 GB
    // reserved, 12 GB goes back to admit for requireBudget, and statedMemoryPlan_ stays absent.
    if (request_.memoryBudgetBytes < price.reservedBytes) return price.reservedBytes;
    statedMemoryPlan_ = price.plan;
    // Comes before the policy is given the pass's room, so a throw here leaves the policy as it
    // was.
    price.refuseOver(request_.memoryBudgetBytes, capabilities_.model);
    if (const auto& policy = cancellation_->executionControl()->boundaryReclaim()) {
        policy->reserveRoomForPass(statedMemoryPlan_->passRoomBytes());
    }
    return price.reservedBytes;
}

void DeepSeekV4RunEngine::applyPins() {
    if (!pinPlan_ || pinPlan_->pinnedBytes == 0 || !workload_->hasArtifact()) return;
    std::set<std::int64_t> layers = pinPlan_->pinnedLayerIndices();
    // The hook can change which layers are handed over, but the byte count and the output head
    // choice still come from the plan.
    if (settings_.pinnedLayersHanded) layers = settings_.pinnedLayersHanded(std::move(layers));
    workload_->applyPins(layers, pinPlan_->pinnedBytes, pinPlan_->pinsOutputHead());
}

void DeepSeekV4RunEngine::recordPinnedTierOutcome() {
    // Needs the pipeline and the workload alive, so it has to run before releaseWorkload; it also
    // does nothing if the prefill did not finish.
    if (!laterPassesBoundary_ || !pipeline_ || !workload_) return;
    const DeepSeekV4ReadAccountingSnapshot later =
        pipelineReadAccounting(pipeline_->counters().since(*laterPassesBoundary_), 0);
    DeepSeekV4PinnedTierOutcome outcome;
    // The prefill yields the first token, so 5 tokens in the ledger mean 4 later passes.
    outcome.laterPasses = static_cast<std::int64_t>(ledger_.tokenIDs().size()) - 1;
    outcome.denseBytesRead = later.deterministicBytesRead;
    outcome.expertBytesRead = later.expertBytesRead;
    // The kernel figure is left unset when either reading is missing or the count went down, which
    // avoids an unsigned wrap.
    if (const auto now = processKernelReadBytes();
        now && laterPassesKernelBoundary_ && *now >= *laterPassesKernelBoundary_) {
        outcome.kernelBytesRead = *now - *laterPassesKernelBoundary_;
    }
    outcome.metrics = workload_->pinnedTierMetrics();
    const std::optional<DeepSeekV4MemoryDial::Census> census = workload_->memoryCensus();
    log(outcome.line(pinnedTier_, pinnedTier_.projectedDenseBytesPerPass(census ? &*census : nullptr)));
}

// At most one of the two memory plans is logged, since priceRun fills either the stated one or the
// bounded one for a given run.
void DeepSeekV4RunEngine::announce() {
    emit({RunEvent::Accepted{acceptance(pinPlan_, knobs_.runKnobs())}});
    log(pinnedTier_.line());
    log(sourceLine(workload_->readArena().arenaBytes()));
    if (statedMemoryPlan_) log(statedMemoryPlan_->line());
    if (const auto& plan = productMemoryPlan_) {
        std::string line = "V4 bounded memory plan: retained state " + ByteSize::format(plan->retainedStateBytes) +
                           ", length transient " + ByteSize::format(plan->lengthTransientBytes);
        if (plan->unmeasuredPrefillAttentionBoundBytes != 0) {
            line += ", unmeasured prefill attention bound " +
                    ByteSize::format(plan->unmeasuredPrefillAttentionBoundBytes) + " (not admitted against)";
        }
        line += ", one-layer replacement " + ByteSize::format(plan->replacementLayerStateBytes) + ", headroom " +
                ByteSize::format(plan->headroomBytes);
        log(line);
    }
}

void DeepSeekV4RunEngine::prefill() {
    const auto& ids = std::get<Prompt::TokenIDs>(request_.prompt.value).ids;
    // The last generated token is not fed back, so it needs no position: 10 prompt tokens and 4
    // new ones take 13.
    const std::int64_t positions = static_cast<std::int64_t>(ids.size()) + request_.maximumNewTokens - 1;
    phaseName_ = "prefill";
    generationStage_ = RunGenerationStage::prefill;
    sendPhase("reading prompt");
    markPassStart();
    const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
    throwIfStopped();
    // Execution is begun once; a workload that has already begun goes straight to the artifact
    // check.
    if (!workload_->beganExecution()) workload_->beginExecution();
    if (!workload_->hasArtifact()) throw artifactNotReady("the V4 workload was already released");
    const DecodePass first =
        takePass(workload_->prefill(ids, positions, layerProgress(), [this] { throwIfStopped(); }));
    acceptPass(first, true, MonotonicClock::secondsSince(t0));
    logStep();
    // These readings are taken after the prefill, so recordPinnedTierOutcome measures the later
    // passes without the prompt's reads.
    if (pipeline_) laterPassesBoundary_ = pipeline_->counters();
    laterPassesKernelBoundary_ = processKernelReadBytes();
}

DecodePass DeepSeekV4RunEngine::decodeOne(std::int64_t lastToken) {
    return takePass(workload_->decodeStep(lastToken, layerProgress(), *cancellation_));
}

void DeepSeekV4RunEngine::finishDecode() {
    recordPinnedTierOutcome();
    if (!decodeSteps_.empty()) {
        std::vector<StepTokenCounts> counts;
        for (const DeepSeekV4PassStep& step : decodeSteps_) counts.push_back(step.counts);
        // The counts cover the recorded steps, while the arena sizes and plan figures are those of
        // the last one.
        const DeepSeekV4PassStep& latest = decodeSteps_.back();
        log(decodeStepsLine(counts, latest.arenaBytes, latest.arenaBoundBytes, latest.plans));
    }
}

// Expects a workload to be held. Its read accounting and pinned tier metrics are copied out before
// release() and reset(), since nothing can be asked of it afterwards; metrics already marked as
// released are preferred to live ones.
void DeepSeekV4RunEngine::releaseWorkload() {
    terminalReadAccounting_ = workload_->readSnapshot();
    if (auto released = workload_->releasedPinnedTierMetrics()) {
        terminalPinnedTierMetrics_ = std::move(released);
    } else if (auto live = workload_->pinnedTierMetrics()) {
        terminalPinnedTierMetrics_ = std::move(live);
    }
    workload_->release();
    workload_.reset();
    // Nothing is read after this: every read in flight ends and the reader threads stop.
    WeightReadRoutes routes;
    if (pipeline_) {
        pipeline_->shutdown("the V4 run ended");
        // Counters are read after the shutdown, so that reads which ended during it are included.
        const ReadPipelineCounters terminal = pipeline_->counters();
        // What the device did over the run, for the benches' check against the kernel's counters.
        if (completedRun_) {
            nlohmann::ordered_json counters;
            to_json(counters, terminal);
            log("read pipeline counters: " + counters.dump());
        }
        // Adds the given kinds into one route. If no pipeline was opened, the routes keep their
        // initial values and a read path is still recorded.
        const auto route = [&terminal](UncachedReadRoutes& into, std::initializer_list<ReadKind> kinds) {
            for (const ReadKind kind : kinds) {
                const ReadPipelineCounters::Kind& k = terminal.kind(kind);
                into.directReadCount += static_cast<std::int64_t>(k.directReads);
                into.directBytes += k.directBytes;
                into.cacheDroppedReadCount += static_cast<std::int64_t>(k.cacheDroppedReads);
                into.cacheDroppedBytes += k.cacheDroppedBytes;
            }
        };
        // Reads of kind `other` are reported with the dense ones: 3 direct dense reads and 2
        // direct other reads give a dense directReadCount of 5.
        route(routes.dense, {ReadKind::dense, ReadKind::other});
        route(routes.expert, {ReadKind::expert});
        pipeline_.reset();
    }
    // A completed run states the path in its log, last before its end.
    readPath_ = WeightReadPath{settings_.uncachedReads, routes};
    if (completedRun_) log("read path: " + readPath_->text());
}

}  // namespace corvane
