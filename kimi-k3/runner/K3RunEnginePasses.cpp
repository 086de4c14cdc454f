// The K3 run's passes on the shared token loop: the model over the opened weights, each pass's
// start, forward, figures, lines and phase summary, the telemetry's K3 fields, and the teardown.
#include <numeric>
#include <utility>

#include "experts/step/StepTokenText.hpp"
#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/artifacts/PublishedLayerScan.hpp"
#include "kimi-k3/forward/K3LayerReclaim.hpp"
#include "kimi-k3/runner/K3NonFiniteWeights.hpp"
#include "kimi-k3/runner/K3RunEngine.hpp"
#include "kimi-k3/runner/K3RunText.hpp"
#include "kimi-k3/source/ReadAheadPairsLine.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/text/NumberText.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

namespace {

// The 0.0 start value keeps the sum in double; an empty list gives 0.
double sumOf(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

}  // namespace

// Teardown has to start here: once the base destructor runs, this class's members are gone and
// virtual calls no longer reach its overrides. The returned record is dropped.
K3RunEngine::~K3RunEngine() { (void)teardown(); }

// Builds the model over the source and the backend, then attaches the boundary reclaimer, the
// layer callback and the growth bounds that forward picks from. It throws for a prompt that isn't
// token ids, so prefill can read the ids without a check of its own.
void K3RunEngine::makeModel() {
    opened_ = std::make_unique<OpenedRun>(config_, *source_, *backend_);
    K3Model& model = opened_->model;
    model.logitChunkRows = knobs_.logitChunkRows;
    model.captureDiagnosticTensors = false;
    model.planSteps = true;
    // Layer boundaries trim only once the footprint has grown by a bound or nears the budget.
    // The boundary's last status read is the one the layer's telemetry sample takes right after it.
    opened_->reclaim = std::make_shared<K3LayerReclaim>(
        K3LayerReclaim::Policy::forBudget(request_.memoryBudgetBytes, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                                          knobs_.mlxCacheLimitBytes, 0))),
        [sampler = sampler_]() -> std::optional<std::uint64_t> {
            // A missing status reaches the reclaimer as nullopt, not as a footprint of zero.
            const std::optional<ProcessStatus> status = sampler->readStatusForNextSample();
            return status ? status->footprintBytes() : std::nullopt;
        });
    // The callback holds its own shared reference, so the reclaimer lives at least as long as the
    // callback that runs it.
    model.layerBoundaryMemoryReclaimer = [reclaim = opened_->reclaim] { (void)(*reclaim)(); };
    opened_->decodeGrowthBound = opened_->reclaim->policy().growthBoundBytes;
    // Null when the prompt holds something other than token ids; the prefill bound below then
    // equals the decode bound, and the check further down rejects the prompt. With ids and a
    // stated budget the larger bound wins, so the prefill is never held tighter than a decode
    // pass: bounds of 2 GB for decode and 5 GB for prefill give 5 GB.
    const auto* ids = std::get_if<Prompt::TokenIDs>(&request_.prompt.value);
    // A stated budget prices the prefill's working memory as a whole: the prefill's boundaries let
    // that much pass, so each layer reuses the pages the one before it freed.
    opened_->prefillGrowthBound =
        !settings_.usesProductMemoryBudget && ids != nullptr && !ids->ids.empty()
            ? std::max(opened_->decodeGrowthBound,
                       K3StatedRunBudget::prefillBytes(config_, static_cast<std::int64_t>(ids->ids.size())))
            : opened_->decodeGrowthBound;
    const std::int64_t layerCount = config_.numHiddenLayers;
    // Runs after each layer. The hook comes before the stop check, so a stop requested inside the
    // hook ends the pass at this same boundary. The seconds are stored before the progress report
    // because unitProgressDetail reads them. The layer index is zero-based, so layer 0 reports 1
    // completed.
    model.onLayerCompleted = [this, layerCount](std::int64_t layer, double seconds) {
        hook({K3RunCheckpoint::Kind::layerCompleted, opened_->pass, layer});
        throwIfStopped();
        opened_->layerSeconds = seconds;
        reportUnitProgress(layer + 1, layerCount);
    };
    if (ids == nullptr) throw RunError(RunError::PromptNotSupported{"K3DecodeRunner carries no vocabulary"});
    // A stated budget prices what the prefill's routed products keep of their tasks' blocks and
    // prepared rows.
    if (!settings_.usesProductMemoryBudget) {
        // Reached with ids known to be non-null. Under the product budget this block is skipped
        // and the model keeps its own values for both fields.
        const auto prompt = static_cast<std::int64_t>(ids->ids.size());
        model.prefillTaskBlockBytes = K3StatedRunBudget::prefillTaskBlockBytes(prompt);
        model.prefillPreparedRowBytes = K3StatedRunBudget::prefillPreparedRowBytes(config_, prompt);
    }
}

// MARK: - Passes

void K3RunEngine::prefill() {
    // beginPass and forward both dereference opened_, so the model must exist first. The stop
    // check after it catches a request that came in during the build, before the prefill is
    // announced.
    makeModel();
    throwIfStopped();
    phaseName_ = "prefill";
    generationStage_ = RunGenerationStage::prefill;
    sendPhase("layer 0/" + std::to_string(config_.numHiddenLayers));
    beginPass();
    // The clock starts after beginPass, so taking the start figures isn't charged to the pass. It
    // is read again once forward has returned, so clearing the tensor cache is included.
    const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
    const DecodePass pass = forward(std::get<Prompt::TokenIDs>(request_.prompt.value).ids);
    acceptPass(pass, true, MonotonicClock::secondsSince(t0));
}

// Names the phase one below n: n = 2 gives "decode 1". The progress detail starts over at layer 0.
void K3RunEngine::beginDecodePhase(std::int64_t n) {
    phaseName_ = "decode " + std::to_string(n - 1);
    generationStage_ = RunGenerationStage::decode;
    sendPhase("layer 0/" + std::to_string(config_.numHiddenLayers));
}

// Turns the completed count back into the zero-based index that k3LayerDetail takes: 1 completed
// means layer 0. Before the model exists the seconds are 0.
std::string K3RunEngine::unitProgressDetail(std::int64_t completed, std::int64_t total) const {
    return k3LayerDetail(completed - 1, total, opened_ ? opened_->layerSeconds : 0);
}

// Records where the cumulative counters stand before a pass, so that recordPassFigures, tokenSent
// and summarisePass can work out what the pass itself added. It must run before forward, which
// also reads the pass number set here.
void K3RunEngine::beginPass() {
    OpenedRun& run = *opened_;
    // The number of tokens so far serves as the pass index: with none yet it is 0, which forward
    // takes as the prefill.
    run.pass = static_cast<std::int64_t>(tokenIDs().size());
    // summarisePass takes the same three readings after the pass and hands both sets to
    // k3PassSummary.
    run.start = K3PassStart::of(expertFigures(), source_->readAheadMetrics(), readActivity());
    if (codingRecorder_) codingRecorder_->beginPass();
    // Each token's forward is a pass of the read pipeline: a weight file it holds open is
    // rechecked at the pass's first read of it, so a file changed meanwhile ends the turn there.
    pipeline_->beginPass();
    // tokenSent subtracts these two from the later readings for its prefill read line.
    run.distinctBefore = backend_->distinctExpertBytes();
    run.bytesBefore = byteSnapshot();
}

// Feeds in just the newest token; what earlier passes left behind travels in run.state, which
// forward hands to the model each time.
DecodePass K3RunEngine::decodeOne(std::int64_t lastToken) { return forward({lastToken}); }

// Runs one pass over the given positions and returns its token and logits. The beginToken call
// here is closed by endToken in recordPassFigures, so the two must stay paired.
DecodePass K3RunEngine::forward(const std::vector<std::int64_t>& ids) {
    OpenedRun& run = *opened_;
    run.positions = ids.size();
    run.model.step().beginToken();
    // Set anew on each pass, since the reclaimer is shared: the wider prefill bound must not carry
    // over into the decode passes.
    run.reclaim->setGrowthBound(run.pass == 0 ? run.prefillGrowthBound : run.decodeGrowthBound);
    TinyK3Capture capture;
    try {
        capture = run.model.forward(ids, run.state);
    } catch (const TinyK3Error& error) {
        const auto* configuration = std::get_if<TinyK3Error::Configuration>(&error.errorCase());
        // The failure is recognised by its exact detail text, so this string must match the
        // model's wording. Any other error is rethrown unchanged with its original type.
        if (configuration == nullptr || configuration->detail != "the output head produced no finite logit") throw;
        // Finding the culprit means reading weights again, so it is done on this failure path
        // alone.
        throw RunError(RunError::ArtifactNotReady{nonFiniteWeightText()});
    }
    // One margin is kept per routing decision, so the list sizes add up to the count: layers with
    // 3 and 4 margins give 7. Both routing figures are overwritten by each pass and end up
    // describing the last one.
    routingDecisions_ = 0;
    for (const auto& layer : capture.routerRelativeMargins) {
        routingDecisions_ += static_cast<std::int64_t>(layer.size());
    }
    minimumRelativeRoutingMargin_ = capture.minimumRelativeRoutingMargin;
    // The logits are moved out before the capture is emptied. Emptying it ahead of clear_cache
    // lets buffers it still holds be released first; in the other order they could stay in the
    // cache.
    DecodePass pass{capture.greedyTokenId, std::move(capture.logits), config_.numHiddenLayers};
    capture = TinyK3Capture{};
    tensor::clear_cache();
    run.token = pass.tokenID;
    return pass;
}

// Closes what beginPass and forward opened and stores the pass's figures in the opened run, where
// tokenSent reads them.
void K3RunEngine::recordPassFigures(bool isPrefill, double seconds) {
    OpenedRun& run = *opened_;
    run.stepCounts = run.model.step().endToken();
    // The prefill is left out, so the step line in finishDecode covers decode passes alone.
    if (!isPrefill) decodeStepCounts_.push_back(run.stepCounts);
    run.codedPass = codingRecorder_ ? codingRecorder_->endPass(run.pass, seconds) : std::nullopt;
    run.bytesAfter = byteSnapshot();
    run.reclaimSeconds = sumOf(run.model.lastLayerReclaimSeconds);
    // The trim count runs over the whole run, so the old value is kept for the difference: 5
    // before and 8 after means 3 boundaries trimmed in this pass.
    run.trimsBefore = run.reclaimTrims;
    run.reclaimTrims = run.reclaim->trimCount();
}

// Logs the finished pass and then builds its summary. It needs recordPassFigures to have run and
// the pass's time to be in passSeconds already, since it takes the last entry.
void K3RunEngine::tokenSent(bool isPrefill) {
    const OpenedRun& run = *opened_;
    const double seconds = passSeconds().back();
    log(phaseName_ + ": token " + std::to_string(run.token) + " in " + fixedText(seconds, 1) +
        " s (layer reclamation " + fixedText(run.reclaimSeconds, 3) + " s, " +
        std::to_string(run.reclaimTrims - run.trimsBefore) + " of " +
        std::to_string(run.model.lastLayerReclaimSeconds.size()) + " boundaries trimmed)");
    // The difference may be absent, and so may its expert part; the read line is then left out
    // instead of showing zeros.
    const auto passBytes = run.bytesAfter.delta(run.bytesBefore);
    if (isPrefill && passBytes && passBytes->expertBytesRead) {
        // Expert-major reads: each layer's routed experts at most once for all the pass's positions.
        log(phaseName_ + ": " + std::to_string(run.positions) + " positions read " +
            std::to_string(passBytes->totalBytesRead) + " bytes (expert " +
            std::to_string(*passBytes->expertBytesRead) + ") for " +
            std::to_string(backend_->distinctExpertBytes() - run.distinctBefore) + " bytes of distinct routed experts");
    }
    if (run.codedPass) {
        log(phaseName_ + ": coded reads " + formatByteCount(run.codedPass->storedBytesRead) + " from storage for " +
            formatByteCount(run.codedPass->decodedBytes) + " decoded, decode " +
            fixedText(run.codedPass->decodeWorkerSeconds, 2) + " s worker time, " +
            fixedText(run.codedPass->decodeWaitSeconds, 2) + " s waited");
    }
    log(phaseName_ + ": " + stepCountsText(run.stepCounts));
    summarisePass(seconds);
    if (isStopToken(run.token)) log(phaseName_ + ": response framing completed");
}

// Copies out what the summary needs from the model, because releaseWorkload destroys the model
// before the summary is made, then logs the run's closing lines.
void K3RunEngine::finishDecode() {
    K3Model& model = opened_->model;
    layerSeconds_ = model.lastLayerSeconds;
    // The callback captures this engine and reports progress, so it is detached once the last pass
    // is done.
    model.onLayerCompleted = nullptr;
    if (const auto shares = readComputeShares(phaseSummaries_)) log(readComputeSharesLine(*shares));
    if (!decodeStepCounts_.empty()) {
        log(decodeStepsLine(decodeStepCounts_, model.step().arenaBytes(), K3StatedRunBudget::stepArenaBytes(config_),
                            model.step().planCount()));
    }
    log("read path: " + currentReadPath().text());
}

// Compares the counters with the start taken in beginPass. A summary that can't be formed is
// skipped; otherwise it is stored for finishDecode and the run record, sent as an event and
// logged.
void K3RunEngine::summarisePass(double passSeconds) {
    if (!source_ || !backend_) return;
    const K3Model& model = opened_->model;
    const auto summary =
        k3PassSummary(opened_->start, expertFigures(), source_->readAheadMetrics(),
                      {model.lastLayerSeconds, model.lastLayerReclaimSeconds, model.lastLayerAttentionBarrierSeconds},
                      opened_->pass, opened_->codedPass, passSeconds, readActivity());
    if (!summary) return;
    phaseSummaries_.push_back(*summary);
    emit({RunEvent::PhaseSummary{*summary}});
    log(k3PhaseLine(*summary));
}

// Scans the weights again to name the layer or global part holding the bad value.
std::string K3RunEngine::nonFiniteWeightText() {
    const std::string suffix = ", so the pass produced no finite logit";
    std::optional<K3NonFiniteWeight> found;
    try {
        if (source_) found = findNonFiniteWeight(*source_);
    } catch (const std::exception& error) {
        // A failed scan becomes part of the message, so its exception can't replace the error
        // being reported.
        return "the pass produced no finite logit, and reading the weights again failed: " + std::string(error.what());
    }
    if (!found) {
        return "the pass produced no finite logit though every dense weight of " + weightFolders_.root.string() +
               " is finite: a routed expert container there may hold a NaN or infinite scale";
    }
    if (found->layer) {
        // A published artifact keeps one directory per layer, so the message names that directory;
        // otherwise it names the root folder.
        const std::filesystem::path folder =
            weightFolders_.published ? weightFolders_.root / PublishedArtifactLayout::layerDirectoryName(*found->layer)
                                     : weightFolders_.root;
        return folder.string() + " holds a NaN or infinite value in layer " + std::to_string(*found->layer) + "'s " +
               found->part + suffix;
    }
    return weightFolders_.globals.string() + " holds a NaN or infinite value in the " + found->part + suffix;
}

// MARK: - Telemetry

std::optional<DeepSeekV4ReadAccountingSnapshot> K3RunEngine::readSnapshot() const {
    // Goes through byteSnapshot, so it also answers after teardown from the frozen figures. An
    // absent count is passed on as 0.
    const ByteAccounting bytes = byteSnapshot();
    return DeepSeekV4ReadAccountingSnapshot(bytes.deterministicBytesRead.value_or(0), bytes.expertBytesRead.value_or(0),
                                            0, false);
}

// Returns the run's peak footprint. The sample raises it just when charges is true; otherwise the
// current peak is only read.
std::uint64_t K3RunEngine::chargePeak(const HarnessTelemetry& sample, bool charges) {
    if (charges) peak_->raise(sample.footprintBytes, sample.peakFootprintBytes);
    // The sample just read the status the kernel's mark is in: the mark is taken from that read.
    if (sampler_->statusFile() == peak_->statusFile()) return peak_->peak(sampler_->lastStatus()).bytes;
    // With different status files the sampler's last read doesn't describe the peak's own file, so
    // it isn't passed on.
    return peak_->peak().bytes;
}

void K3RunEngine::completeTelemetry(RunTelemetry& telemetry) const {
    telemetry.instrumentation = instrumentationSnapshot();
}

// Gathers the byte counts by read route. Parts whose source or backend is gone keep their
// defaults, which is why releaseWorkload calls this before resetting either.
K3ReadPath K3RunEngine::currentReadPath() const {
    K3ReadPath path;
    path.uncachedRequested = settings_.options.uncachedReads;
    if (source_) {
        const auto dense = source_->uncachedReadMetrics();
        path.denseDirectBytes = dense.routes.directBytes;
        path.denseCacheDroppedBytes = dense.routes.cacheDroppedBytes;
    }
    if (backend_) {
        if (const auto expert = backend_->phaseMetrics().uncachedReads) {
            path.expertDirectBytes = expert->directBytes;
            path.expertCacheDroppedBytes = expert->cacheDroppedBytes;
        }
    }
    return path;
}

std::optional<ReadActivityMeter::Totals> K3RunEngine::readActivity() const {
    if (!pipeline_) return std::nullopt;
    const ReadPipelineCounters c = pipeline_->counters();
    std::uint64_t landed = 0;
    // The pipeline counts landed reads by kind; the meter takes a single total.
    for (const auto& kind : c.kinds) landed += kind.landed;
    return ReadActivityMeter::Totals{c.busySeconds, c.overlapSeconds, c.waitSeconds, static_cast<std::int64_t>(landed)};
}

K3ExpertPhaseFigures K3RunEngine::expertFigures() const {
    if (!backend_) return {};
    // Every layer's telemetry reads these: from the backend's counters, not its whole account.
    const FlagshipRoutedExpertBackend::PhaseTimes times = backend_->phaseTimes();
    // Filled by position, so the order must follow the fields of K3ExpertPhaseFigures. The gather
    // count comes before the read count, and swapping the two would still compile.
    return {times.phaseSeconds,      times.ioWaitSeconds,         times.gatherComputeSeconds, times.overflowed,
            backend_->gatherCount(), backend_->expertReadCount(), backend_->expertBytesRead()};
}

// Frozen figures win once teardown has stored them; until then the live counters are summed, with
// 0 for a part that doesn't exist.
ByteAccounting K3RunEngine::byteSnapshot() const {
    if (terminalRuntime_) return terminalRuntime_->bytes;
    return K3RunMeasurements::liveBytes(source_ ? source_->deterministicBytesRead() : 0,
                                        backend_ ? backend_->expertBytesRead() : 0);
}

std::optional<RunInstrumentationTelemetry> K3RunEngine::instrumentationSnapshot() const {
    if (terminalRuntime_) return terminalRuntime_->instrumentation;
    std::optional<RunExpertTelemetry> expert;
    if (backend_) expert = K3RunMeasurements::expertTelemetry(expertFigures());
    std::optional<RunReadAheadTelemetry> readAhead;
    // A live value has no slot count, hence nullopt; teardown passes a number here.
    if (source_) readAhead = K3RunMeasurements::readAheadTelemetry(source_->readAheadMetrics(), std::nullopt);
    return K3RunMeasurements::instrumentation(expert, readAhead);
}

// MARK: - Teardown

K3TeardownRecord K3RunEngine::teardown() { return k3TeardownRecord(DecodeRunEngine::teardown()); }

// Joins two halves: releaseWorkload's findings, or the defaults if it hasn't run, and the scope
// and cache figures from the shared teardown.
K3TeardownRecord K3RunEngine::k3TeardownRecord(const RunTeardownRecord& shared) const {
    K3TeardownRecord record = teardownRecord_.value_or(K3TeardownRecord{});
    record.scopeWasHeld = shared.scopeWasHeld;
    record.scopeReleased = shared.scopeReleased;
    record.mlxCacheBytesAfterClear = shared.mlxCacheBytesAfterClear;
    return record;
}

// Shuts the parts down, freezes their final figures into terminalRuntime_ and then destroys them.
// The order matters: each figure is read while its owner still exists, and the frozen copy is in
// place before the source and the backend go.
void K3RunEngine::releaseWorkload() {
    // The model reads through the source and the backend: it goes first.
    opened_.reset();
    K3TeardownRecord record;
    std::optional<K3ExpertPhaseFigures> finalExperts;
    readPath_ = currentReadPath();
    if (backend_) {
        finalExperts = expertFigures();
        backend_->dropPrefetched();
        record.expertBackendShutDown = true;
    }
    std::optional<DeterministicReadAheadMetrics> finalReadAhead;
    if (source_) {
        // The metrics are read after the shutdown, so whatever it does to the staged bytes is
        // included.
        source_->shutdown();
        record.sourceShutDown = true;
        finalReadAhead = source_->readAheadMetrics();
        // Without a backend the record keeps its defaults: 0 outstanding bytes and balanced
        // accounting.
        if (backend_) {
            record.outstandingStagedBytes = finalReadAhead->outstandingStagedBytes;
            record.readAheadAccountingBalanced = finalReadAhead->isAccountingBalanced();
        }
    }
    // The coding record is taken while the recorder exists and before the decode workers stop.
    if (codingRecorder_) terminalCoding_ = codingRecorder_->record();
    if (coding_) {
        coding_->shutdown();
        record.decodeWorkersStopped = true;
    }

    K3TerminalRuntime runtime;
    // terminalRuntime_ isn't assigned yet, so this still reads the live source and backend.
    runtime.bytes = byteSnapshot();
    if (backend_) {
        runtime.expertReadCount = backend_->expertReadCount();
        runtime.gatherCount = backend_->gatherCount();
        runtime.expertPoolBudgetBytes = readArena_ ? static_cast<std::int64_t>(readArena_->arenaBytes()) : 0;
    }
    std::optional<RunReadAheadTelemetry> readAheadPart;
    if (source_) {
        runtime.deterministicReadAhead = *finalReadAhead;
        runtime.readAheadSkippedLayers = skippedReadAheadLayers(source_->readAheadSchedule());
        runtime.pinnedTier = source_->pinnedTierMetrics().value_or(PinnedTierMetrics::empty());
        // The slot figure is a flag, not a count: 4096 outstanding bytes give 1, and none give 0.
        readAheadPart =
            K3RunMeasurements::readAheadTelemetry(*finalReadAhead, finalReadAhead->outstandingStagedBytes > 0 ? 1 : 0);
    }
    std::optional<RunExpertTelemetry> expertPart;
    if (finalExperts) expertPart = K3RunMeasurements::expertTelemetry(*finalExperts);
    runtime.instrumentation = K3RunMeasurements::instrumentation(expertPart, readAheadPart);
    // From here byteSnapshot and instrumentationSnapshot answer from this copy, so telemetry keeps
    // its figures after the resets below.
    terminalRuntime_ = std::move(runtime);

    backend_.reset();
    source_.reset();
    // Nothing is read after this: every read in flight ends and the reader threads stop.
    if (pipeline_) {
        pipeline_->shutdown("the run ended");
        // Read after the shutdown, so reads that ended during it are counted, and before the reset
        // that destroys the pipeline.
        finalReads_ = pipeline_->counters();
        finalArenaPages_ = pipeline_->arenaPages();
        pipeline_.reset();
    }
    codingRecorder_.reset();
    coding_.reset();
    rootedMirror_.reset();
    translatedFolder_.reset();
    record.deterministicWorkingSetReleased = true;
    record.expertWorkingSetReleased = true;
    teardownRecord_ = record;
}

}  // namespace corvane
