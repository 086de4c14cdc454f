/*
 * Runs one chat turn from admission to summary. admit takes up a held conversation or opens the
 * container, plans the memory, builds the read pipeline and model, and arms the budget sentry;
 * prefill and decodeOne then step the session, while recordPassFigures and tokenSent report each
 * pass. finishDecode closes the turn, and releaseWorkload either stores the session and model for
 * the next turn or drops them. The read figures are frozen before that release, because the
 * summary is made after it.
 */
#include "qwen4/run/Qwen4RunEngine.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "experts/step/StepTokenText.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/chat/Qwen4TurnModel.hpp"
#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/run/Qwen4PassSummary.hpp"
#include "qwen4/run/Qwen4PlanRefusal.hpp"
#include "qwen4/run/Qwen4RunTurnReporter.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "runners/admission/RunQueueDepth.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ThermalState.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

namespace {

// Adds two position counts and refuses the prompt when the sum overflows: INT64_MAX plus 1 is an
// error, not a negative reach that would seem to fit the model.
std::int64_t checkedReach(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw RunError(RunError::PromptNotSupported{"this conversation's positions leave 64 bits"});
    }
    return sum;
}

}  // namespace

// Only the rung's residency and the stream schedule follow the plan here; the profile and pipeline
// come from the caller, and the other options are the same for each run.
Qwen4ModelOptions qwen4RunModelOptions(const Qwen4MemoryPlan& plan, Qwen4ProfileMode profile,
                                       std::shared_ptr<ReadPipeline> pipeline) {
    Qwen4ModelOptions options;
    options.activationDType = tensor::bfloat16;
    options.rowDequantization = Qwen4RowDequantization::scaleDType;
    // The result is dereferenced unchecked, so the plan's rung must be one that has a residency.
    options.residency = *residency(plan.rung);
    options.readPipeline = std::move(pipeline);
    options.verifiesTileDigests = false;
    options.rollbackWindow = 0;
    options.expertSchedule = Qwen4ExpertSchedule::expertMajor;
    options.attentionScoreBytes = static_cast<std::int64_t>(Qwen4MemoryPlan::attentionScoreAllowanceBytes);
    options.profile = profile;
    options.streamSchedule = plan.streamSchedule();
    return options;
}

namespace {

// The constructor calls this while initialising its base, before measurements_ is constructed. The
// body may therefore only bind the reference in callbacks and must not read through it, and the
// measurements must outlive the returned settings.
DecodeRunSettings engineSettings(const Qwen4RunSettings& settings, const Qwen4RunProbes& probes,
                                 Qwen4RunMeasurements& measurements) {
    DecodeRunSettings engine;
    engine.sampleTelemetry = [&measurements](std::uint64_t) { return measurements.sampleProcess(); };
    engine.currentThermalState = [thermal = probes.thermalStateName] {
        // A raw value that names no known thermal state is reported as unknown, so an odd reading
        // does not fail the run.
        return thermalStateNameFromRawValue(thermal()).value_or(ThermalStateName::unknown);
    };
    engine.capturesEnvironment = false;
    engine.logitsObserver = settings.logitsObserver;
    engine.tensorMemory = [&measurements] { return measurements.tensorMemory(); };
    return engine;
}

}  // namespace

// The base is initialised first, so it reads settings before they are moved into settings_. The
// request has been moved into the base by then, which is why the budget is taken from request_.
// The probes are copied for probes_ and moved for measurements_, so the members' declaration order
// must keep probes_ ahead of measurements_.
Qwen4RunEngine::Qwen4RunEngine(RunRequest request, RunHandleID handle, Qwen4RunSettings settings,
                               std::shared_ptr<RunCancellation> cancellation,
                               AsyncStream<RunEvent>::Continuation continuation, SystemTime startedAt,
                               Qwen4RunProbes probes)
    : DecodeRunEngine(std::move(request), Qwen4DecodeRunner::capabilitiesFor(settings.policy), handle, cancellation,
                      std::move(continuation), engineSettings(settings, probes, measurements_), nullptr, "Qwen4",
                      "layer"),
      settings_(std::move(settings)),
      latch_(cancellation->latch()),
      startedAt_(startedAt),
      probes_(probes),
      measurements_(handle, request_.memoryBudgetBytes, std::move(probes)) {}

Qwen4RunEngine::~Qwen4RunEngine() = default;

// Keeps the line with the run's measurements and logs it at once. Lines pushed straight to
// measurements_.lines elsewhere are kept but not logged here.
void Qwen4RunEngine::logLine(std::string line) {
    measurements_.lines.push_back(line);
    log(line);
}

// Does nothing when the run ended before admit made the sentry, or when the sentry has no meter.
void Qwen4RunEngine::closePeak() {
    // The kernel's interval closes before the terminal event, so that the next turn may reset the
    // mark; the figures read afterwards keep its last reading.
    if (measurements_.sentry && measurements_.sentry->peakMeter()) measurements_.sentry->peakMeter()->close();
}

// Returns the depth together with the words the log line uses to say where it came from: stated,
// measured or not measured.
std::pair<std::int64_t, std::string> Qwen4RunEngine::readQueueDepth(const Qwen4Container& container) {
    // A stated depth wins and skips the measurement altogether.
    if (settings_.readQueueDepth) {
        return {*settings_.readQueueDepth, "stated " + std::to_string(*settings_.readQueueDepth)};
    }
    // The reads the run waits for most: the routed experts' tiles, over every tile file (the span
    // the decode reads) at the widest stride.
    const auto span = [&]() -> std::optional<QueueDepthSpan> {
        QueueDepthSpan measured;
        const std::string root = request_.artifact.root.string();
        for (const auto& [unit, layouts] : container.expertLayouts()) {
            for (const auto& [projection, layout] : layouts) {
                // One read size stands for all layouts, so the largest stride is kept: strides of
                // 64 KB and 96 KB are measured as 96 KB.
                measured.readSizeBytes = std::max(measured.readSizeBytes, layout.tileStride);
                const std::string file = container.manifest().tileFile(unit, rawValue(projection)).path;
                measured.paths.push_back(container.prefix().empty() ? root + "/" + file : container.path(file));
            }
        }
        return measured;
    };
    // The runner normally supplies a shared calibration; one made here serves this engine alone.
    if (!settings_.readCalibration) settings_.readCalibration = std::make_shared<QueueDepthCalibration>();
    // Without a measurement the pipeline reads at the depth the run used before it measured.
    const RunQueueDepth depth = measureRunQueueDepth(span, *settings_.readCalibration, 4);
    // A failed measurement is not an error: the run goes on at the fallback depth and the line
    // gives the reason.
    if (!depth.measurement) {
        return {depth.depth, "4, not measured: " + depth.failure.value_or("the container has no expert tiles")};
    }
    const QueueDepthMeasurement& measured = *depth.measurement;
    return {measured.queueDepth, "measured " + std::to_string(measured.queueDepth) + " (" + measured.engine + ", " +
                                     std::to_string(measured.readSizeBytes) + " B reads)"};
}

// MARK: - Admission

void Qwen4RunEngine::admit() {
    // Checked before the container is opened, so a prompt of another kind, or one with no ids,
    // costs no loading.
    const auto* prompt = std::get_if<Prompt::TokenIDs>(&request_.prompt.value);
    if (!prompt || prompt->ids.empty()) throw RunError(RunError::PromptNotSupported{"Qwen4 takes token ids"});
    const auto& authority = request_.artifact.runtimeAuthority;
    if (!authority) throw RunError(RunError::ArtifactNotReady{"Qwen4 requires a rooted runtime authority"});
    artifactKey_ = Qwen4ProductArtifact::artifactKey(*authority);

    phaseName_ = "preparing";
    sendPhase("opening the container", std::nullopt);
    throwIfStopped();

    const auto& chat = settings_.chat;
    std::unique_ptr<Qwen4HeldConversations::Held> held;
    if (chat) {
        // take hands over ownership, so from here on a held conversation survives this turn only
        // if it is stored again.
        held = settings_.heldConversations->take(chat->conversationID, artifactKey_);
        // The held state is reused only if its history key equals the one before this user
        // message, its session is usable and there are ids to continue with. Anything else would
        // continue from a different context, so it is dropped, the allocator's cached buffers are
        // released and the whole prompt is prefilled again.
        if (held && !(held->historyKey == chat->historyKeyBeforeUser && held->session && held->session->isUsable() &&
                      !chat->continuationTokenIDs.empty())) {
            measurements_.lines.push_back(Qwen4RunLines::prefilledAgain);
            held.reset();
            tensor::clear_cache();
        }
    }
    const bool continuing = static_cast<bool>(held);

    // The kernel's mark counts from the turn's start, so the model's opening is in the peak too.
    auto peakMeter = std::make_shared<RunPeakMeter>(probes_.peakFiles);
    // A continuing turn keeps the entry figures of the conversation's start. A reading taken now
    // would include the held model and its session as if they had been there before the run.
    if (continuing) {
        container_ = held->container;
        entryFootprint_ = held->entryFootprintBytes;
        entryResident_ = held->entryResidentBytes;
    } else {
        if (const auto sample = probes_.footprint()) entryFootprint_ = sample->footprintBytes;
        container_ = Qwen4ProductArtifact::admitContainer(authority, settings_.source, settings_.publication.repoID,
                                                          settings_.publication.revision, settings_.rankFile);
        // The budget holds the whole process: the turn is priced from what it holds now, its code,
        // libraries and the container's manifest included.
        if (const auto priced = RunPeakMeter::pricedHoldingsAfterTrim(*settings_.holdings, probes_.peakFiles))
            entryResident_ = *priced;
    }
    // Applied to a held container as well, since an earlier turn may have run with another
    // setting.
    container_->setUncachedReads(settings_.uncachedReads);
    Qwen4DialLadder ladder = Qwen4DialLadder::of(*container_, settings_.policy, settings_.residencyCeilingBytes);
    // Where probes stand for the process (nothing resident read), the plan prices the run's terms alone.
    ladder.residentAtEntryBytes = entryResident_;
    ladder.processAllowanceBytes = entryResident_ != 0 ? Qwen4MemoryPlan::runProcessAllowanceBytes : 0;
    ladder.cacheBoundedByPass = settings_.cacheBoundedByPass;

    std::int64_t reach = 0;
    std::int64_t prefillTokens = 0;
    if (continuing) {
        // A continuing turn feeds only what the session lacks. The reach adds the ids already
        // consumed, the ids to feed and the reply less one, since the last reply token is not fed
        // back: 1000 consumed, 20 fed and a reply of 256 reach 1275 positions.
        input_ = chat->continuationTokenIDs;
        const auto fed = static_cast<std::int64_t>(held->session->fedTokenIDs(input_).size());
        reach = checkedReach(checkedReach(static_cast<std::int64_t>(held->session->consumedTokenIDs().size()), fed),
                             std::max<std::int64_t>(1, request_.maximumNewTokens) - 1);
        prefillTokens = fed;
    } else {
        input_ = prompt->ids;
        // A fresh turn feeds the whole prompt: 1000 ids and a reply of 256 reach 1255 positions.
        reach = checkedReach(static_cast<std::int64_t>(input_.size()), request_.maximumNewTokens - 1);
        prefillTokens = static_cast<std::int64_t>(input_.size());
    }

    // Chooses the rung under the request's budget for this reach. No model or pipeline has been
    // built yet, so a refusal leaves nothing to unwind but the held conversation.
    plan_ = ladder.plan(request_.memoryBudgetBytes, reach, prefillTokens);
    if (!plan_) {
        // Put back before the throw, or the refused turn would destroy the conversation and a
        // shorter message could no longer continue it.
        if (continuing) settings_.heldConversations->store(std::move(held));
        throw qwen4NoRungRefusal(ladder, Qwen4TurnReach{prefillTokens, request_.maximumNewTokens, reach},
                                 request_.memoryBudgetBytes);
    }
    const Qwen4MemoryPlan& plan = *plan_;
    logLine(Qwen4RunLines::plan(plan, request_.memoryBudgetBytes, continuing));
    throwIfStopped();
    // The planned cache bound is capped at the signed 64-bit maximum before it is passed to the
    // allocator.
    tensor::set_cache_limit(static_cast<std::size_t>(std::min<std::uint64_t>(
        plan.mlxCacheBytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));

    // The held model can serve again only at the rung it was loaded for. At another rung the
    // session is kept and the model is loaded anew.
    const bool sameRung = continuing && held->rung == plan.rung;
    // A model is not loaded at this rung; the refusal comes before its options are built.
    if (!sameRung && plan.rung == Qwen4MemoryRung::mtpDense) {
        throw RunError(RunError::PinPlanUnitUnsupported{"mtp-dense"});
    }
    // The run's one read pipeline: the plan's arena and read-ahead terms at the measured depth. What
    // the held model holds goes first (its last run's pipeline, or the whole model at another rung),
    // so that two arenas, or two rungs' pins, are never resident together.
    if (sameRung) {
        held->model->releaseReadPipeline();
    } else if (continuing) {
        // The session is moved out before its model is dropped. It can outlive that model because
        // each step is passed the turns_ object of the model now in use.
        session_ = std::move(held->session);
        held->model.reset();
        tensor::clear_cache();
    }
    const auto [queueDepth, queueDepthLine] = readQueueDepth(*container_);
    const ReadPipelineConfiguration readConfiguration =
        plan.readPipelineConfiguration(queueDepth, settings_.uncachedReads);
    pipeline_ =
        std::make_shared<ReadPipeline>(readConfiguration, settings_.readDevice ? settings_.readDevice() : nullptr);
    const ReadBufferPages arenaPages = pipeline_->arenaPages();
    // Logged after the pipeline is built, because the arena's real backing, any fallback reason
    // and the engine's name are known only then.
    logLine("read pipeline: arena " + std::to_string(readConfiguration.arenaBytes) + " B (read-ahead " +
            std::to_string(readConfiguration.readAheadBytes) + " B) on " + arenaPages.backing +
            (arenaPages.fallbackReason ? " (" + *arenaPages.fallbackReason + ")" : std::string()) + ", " +
            pipeline_->engineName() + ", queue depth " + queueDepthLine);
    if (sameRung) {
        model_ = held->model;
        // The kept model still has to be given the new pipeline and this plan's schedule, as its
        // old pipeline was released above.
        model_->useReadPipeline(pipeline_, plan.streamSchedule());
        session_ = std::move(held->session);
    } else {
        sendPhase("loading " + std::string(rawValue(plan.rung)), std::nullopt);
        Qwen4ModelOptions options = qwen4RunModelOptions(plan, settings_.profile, pipeline_);
        // The hook receives the rung's residency and its answer replaces it, so the model may hold
        // something other than what the plan named.
        if (settings_.residencyHanded) options.residency = settings_.residencyHanded(options.residency);
        model_ = std::make_shared<Qwen4Model>(container_, std::move(options));
    }
    // The container, model and session that go on are now owned by members, so this drops only the
    // emptied holder.
    held.reset();
    if (settings_.layerObserver) model_->setLayerObserver(settings_.layerObserver);
    // Read back from the model, so that the log lines and the accepted knobs tell the schedule in
    // use and not just the planned one.
    const Qwen4StreamSchedule schedule = model_->streamSchedule();
    logLine(Qwen4RunLines::streams(plan, schedule.headWindowTiles, schedule.readAheadBytes));
    logLine(Qwen4RunLines::held(model_->residentBytes()));

    RunKnobs knobs = request_.knobs;
    knobs.readAheadReserveBytes = schedule.readAheadBytes;
    // The window is counted in tiles and the knob in rows: 4 tiles of 512 rows give 2048. With no
    // window the knob is cleared, so the request's own value is not reported as if it applied.
    if (plan.headWindowTiles >= 1) {
        knobs.logitChunkRows = schedule.headWindowTiles * container_->headLayout().geometry.rows;
    } else {
        knobs.logitChunkRows.reset();
    }
    RunAcceptance accepted = acceptance(std::nullopt, std::move(knobs));
    accepted.startedAt = startedAt_;
    // Sent only once the model is ready. A refusal or loading failure above therefore throws
    // before the run is announced as accepted.
    emit({RunEvent::Accepted{accepted}});

    // Built on a reference to the model, so it must be released before model_ is.
    turns_ = std::make_unique<Qwen4ModelTurns>(*model_);
    // A session is made only for a fresh turn; replacing a held one would lose the context already
    // consumed.
    if (!session_) {
        try {
            session_ = std::make_unique<Qwen4ChatSession>(*turns_, settings_.stopTokenIDs);
        } catch (const std::exception& error) {
            throw RunError(RunError::Underlying{error.what()});
        }
    }
    // The lifetime baseline is the process's own peak now; the kernel's mark counts from the turn's
    // start, the model's opening included.
    measurements_.sentry = std::make_shared<RunBudgetSentry>(
        request_.memoryBudgetBytes, nullptr, nullptr, RunBudgetSentry::processFootprintProbe(), std::move(peakMeter));
    measurements_.sentry->arm(entryFootprint_, RunBudgetSentry::MarkFrom::meterOpening);
    // Totals are counted against this reading, so what the model read before this point is not
    // charged to the turn.
    readBaseline_ = turns_->readTotals();

    // The reporter refers to this engine and its measurements, so it must not be used after either
    // is gone.
    reporter_ = std::make_unique<Qwen4RunTurnReporter>(
        latch_, measurements_, [this](RunEvent e) { emit(std::move(e)); }, probes_.footprint);
    reporter_->checkFootprint();
    // Counts the passes from the ids the session will feed and the plan's pass size, the same
    // inputs prefill uses, so the announced total matches the work.
    const std::int64_t passes = static_cast<std::int64_t>(
        Qwen4ChatSession::passRanges(static_cast<std::int64_t>(session_->fedTokenIDs(input_).size()), plan.passTokens,
                                     false, session_->turnCount() > 0)
            .size());
    emit({RunEvent::Phase{Qwen4RunTurnReporter::prefillPhase(0, passes)}});
    reporter_->startTurn();
}

// MARK: - Passes

void Qwen4RunEngine::prefill() {
    phaseName_ = "prefill";
    generationStage_ = RunGenerationStage::prefill;
    // Runs the prompt in passes of at most the planned size, with the reporter observing. The step
    // yields the first reply token, so a reply of N tokens needs N - 1 decode passes.
    Qwen4Step step = session_->beginTurn(*turns_, input_, plan_->passTokens, false, reporter_->observer());
    lastStepSeconds_ = step.seconds;
    acceptPass(DecodePass{step.greedyTokenID, std::move(step.logits), 0}, true, step.seconds);
}

void Qwen4RunEngine::beginDecodePhase(std::int64_t) {
    phaseName_ = "decode";
    generationStage_ = RunGenerationStage::decode;
    reporter_->checkpoint();
}

void Qwen4RunEngine::beginPass() {
    // The next token's pass begins: each weight file's check runs again at its first read.
    pipeline_->beginPass();
}

DecodePass Qwen4RunEngine::decodeOne(std::int64_t lastToken) {
    Qwen4Step step = session_->decodeNext(*turns_, lastToken);
    // Kept for recordPassFigures, which takes it as the length of the pass it sums up.
    lastStepSeconds_ = step.seconds;
    return DecodePass{step.greedyTokenID, std::move(step.logits), 0};
}

bool Qwen4RunEngine::isStopToken(std::int64_t tokenID) const { return session_->isStopTokenID(tokenID); }

// Ignores the engine's own figure and uses the reporter's lap, so time is counted from one token
// to the next.
double Qwen4RunEngine::tokenSeconds(bool, double) { return reporter_->lap(); }

// The pipeline's counters run on over the whole turn, so a pass is the difference of two readings.
// With 100 reads after the prefill, 130 after the first decode pass and 155 after the second, the
// passes did 30 and 25, and the decode as a whole 55.
void Qwen4RunEngine::recordPassFigures(bool isPrefill, double) {
    const ReadPipelineCounters now = pipeline_->counters();
    const auto index = static_cast<std::int64_t>(tokenIDs().size());
    if (!isPrefill && decodeStart_) {
        // decodeEnd_ still holds the previous pass's reading here; the first decode pass has none
        // and starts from the prefill's. Both are overwritten further down, so the summary has to
        // be made first.
        const ReadPipelineCounters& before = decodeEnd_ ? *decodeEnd_ : *decodeStart_;
        if (const auto summary =
                qwen4PassSummary(index, lastStepSeconds_, now.since(before), model_->lastPassTimes())) {
            emit({RunEvent::PhaseSummary{*summary}});
        }
        if (!model_->stepCounts().empty()) {
            logLine("decode " + std::to_string(index) + ": " + stepCountsText(model_->stepCounts().back()));
        }
    }
    (isPrefill ? decodeStart_ : decodeEnd_) = now;
    (isPrefill ? decodeStartNanoseconds_ : decodeEndNanoseconds_) = MonotonicClock::nowNanoseconds();
    // The step's report (its token, telemetry and phase) begins.
    if (!isPrefill) reportStarted_ = std::chrono::steady_clock::now();
}

// Telemetry sent through here also feeds the payload flow and the thermal trail. Calling
// makeTelemetry directly would leave both without the sample.
RunTelemetry Qwen4RunEngine::meteredTelemetry(const std::string& phase, RunGenerationStage stage) {
    const RunTelemetry telemetry = makeTelemetry(phase, stage);
    measurements_.meterFlow(telemetry.bytes);
    recordThermal(telemetry.thermalState, telemetry.phase, telemetry.elapsed);
    return telemetry;
}

void Qwen4RunEngine::tokenSent(bool isPrefill) {
    emit({RunEvent::Telemetry{meteredTelemetry(isPrefill ? "prefill" : "decode",
                                               isPrefill ? RunGenerationStage::prefill : RunGenerationStage::decode)}});
    // The first token comes from the prefill, so the decode count is one less than the tokens:
    // after the prefill it is 0.
    emit({RunEvent::Phase{Qwen4RunTurnReporter::decodePhase(static_cast<std::int64_t>(tokenIDs().size()) - 1)}});
    // Closes the interval that recordPassFigures opened, which makes the cost of reporting a token
    // measurable.
    if (!isPrefill) reporter_->countDecodeReport(reportStarted_);
}

// Needs at least one token, as back() on an empty list is undefined, and must run before
// releaseWorkload, because it reads the session, model and pipeline.
void Qwen4RunEngine::finishDecode() {
    const std::int64_t last = tokenIDs().back();
    // Setting endedTurn_ also tells releaseWorkload that the conversation can be held for a next
    // turn.
    endedTurn_ = session_->endTurn(isStopToken(last) ? "eos" : "length");
    measurements_.lines.push_back(Qwen4RunLines::turn(*endedTurn_));
    logLine("read path: " + Qwen4RunLines::readPath(settings_.uncachedReads, pipeline_->counters()));
    if (!model_->stepCounts().empty()) {
        logLine(decodeStepsLine(model_->stepCounts(), model_->step().arenaBytes(), plan_->stepArenaBytes,
                                model_->step().planCount()));
    }
    // A reply of a single token has no decode pass and so no end reading; the line is then left
    // out.
    if (decodeStart_ && decodeEnd_) {
        measurements_.lines.push_back(Qwen4RunLines::decodeReads(
            decodeEnd_->since(*decodeStart_),
            static_cast<double>(decodeEndNanoseconds_ - decodeStartNanoseconds_) / 1e9, pipeline_->arenaPages()));
    }
    measurements_.lines.push_back(Qwen4RunLines::perTokenChecks(reporter_->decodeBookkeeping()));
    if (const auto profile = model_->profileSummary()) {
        measurements_.lines.push_back("decode profile: " + nlohmann::json(*profile).dump());
    }
}

// MARK: - Figures

std::shared_ptr<const ArtifactRuntimeAuthority> Qwen4RunEngine::runtimeAuthority() const {
    return request_.artifact.runtimeAuthority;
}

// While the turn runs, this is the reads since the baseline. Once turns_ is gone it is the copy
// releaseWorkload kept, and before admission there is none.
std::optional<DeepSeekV4ReadAccountingSnapshot> Qwen4RunEngine::readSnapshot() const {
    if (!turns_ || !readBaseline_) return releasedReads_;
    const auto now = readsBetween(*readBaseline_, turns_->readTotals());
    // A sum past 64 bits is reported as UINT64_MAX with the overflow flag set, so it cannot pass
    // for a small exact figure.
    const auto deterministic = checkedSum(
        std::initializer_list<std::uint64_t>{now.layerDense, now.finalMixer, now.head, now.embedding, now.ngram});
    return DeepSeekV4ReadAccountingSnapshot(deterministic.value_or(UINT64_MAX), now.experts, 0, !deterministic);
}

std::uint64_t Qwen4RunEngine::chargePeak(const HarnessTelemetry&, bool) { return measurements_.chargePeak(); }

void Qwen4RunEngine::completeTelemetry(RunTelemetry& telemetry) const { measurements_.completeTelemetry(telemetry); }

// MARK: - Release and summary

std::unique_ptr<Qwen4HeldConversations::Held> Qwen4RunEngine::makeHeld(const std::vector<std::int64_t>& generated) {
    // The chat settings must be present. Moving session_ into the result leaves the member null,
    // which stops releaseWorkload from abandoning the turn it has just saved; the model and
    // container are shared, so the resets there do not destroy them.
    const auto& chat = *settings_.chat;
    auto result = std::make_unique<Qwen4HeldConversations::Held>();
    result->conversationID = chat.conversationID;
    result->artifactKey = artifactKey_;
    result->container = container_;
    result->model = model_;
    result->rung = plan_->rung;
    result->session = std::move(session_);
    // Extends the key through the user message with the decoded answer. The next turn must present
    // this same key as its history before the user message, or admit prefills again.
    result->historyKey = Qwen4ChatHistory::key(chat.historyKeyThroughUser, "assistant",
                                               chat.decodeAnswer ? chat.decodeAnswer(generated) : "");
    result->entryFootprintBytes = entryFootprint_;
    result->entryResidentBytes = entryResident_;
    return result;
}

// Any one of the three counts, so an admission that failed halfway is still seen as holding
// something.
bool Qwen4RunEngine::holdsWorkload() const { return model_ || session_ || pipeline_; }

void Qwen4RunEngine::releaseWorkload() {
    // The last bytes read join the payload flow before its final sample; the summary reads them
    // after the model is gone.
    releasedReads_ = readSnapshot();
    // Figures that do not balance are left out of the payload flow but stay in releasedReads_ for
    // the summary.
    if (releasedReads_ && releasedReads_->isBalanced()) {
        measurements_.meterFlow(ByteAccounting{releasedReads_->totalBytesRead, releasedReads_->deterministicBytesRead,
                                               releasedReads_->expertBytesRead});
    }
    std::unique_ptr<Qwen4HeldConversations::Held> held;
    if (session_ && settings_.chat) {
        // Two endings are held: a turn that finished, and a cancelled one whose session is still
        // usable. After any other failure the session is abandoned and the next turn starts fresh.
        if (endedTurn_) {
            held = makeHeld(endedTurn_->generatedTokenIDs);
        } else if (session_->hasOpenTurn() && latch_->isCancelled() && session_->isUsable()) {
            // Only a turn whose prompt was fully consumed is held: a key claiming the user turn over a
            // state that never read it would let the next turn continue from the wrong context.
            const Qwen4ChatSession::Stopped stopped =
                session_->stopTurn(std::make_exception_ptr(RunError(RunError::Cancelled{})));
            held = makeHeld(stopped.generatedTokenIDs);
        }
    }
    // A held session has already been moved out, so this closes only a turn that is being thrown
    // away.
    if (session_ && session_->hasOpenTurn()) session_->abandonTurn();
    if (held) settings_.heldConversations->store(std::move(held));
    // The order follows the references: the session and turns_ go before the model that turns_
    // refers to, then the pipeline and the container. For a stored conversation this drops only
    // the engine's own shares.
    session_.reset();
    turns_.reset();
    model_.reset();
    pipeline_.reset();
    container_.reset();
}

// The final telemetry is taken first, since it also meters the last flow and thermal sample before
// the summary collects the figures and the trail.
RunSummary Qwen4RunEngine::makeSummary(bool cancelled, const TeardownRecord&) {
    const RunTelemetry final = meteredTelemetry(cancelled ? "cancelled" : "finished", RunGenerationStage::terminal);
    return measurements_.summary(cancelled, final, tokenIDs(), thermalTrail(), secondsSinceStart());
}

// Cancellation is tested first, so a stop by the user is not reported as a fault. A Stopped
// exception is unwrapped to the error that caused it, and everything else is converted as it was
// thrown.
std::exception_ptr Qwen4RunEngine::runFailure(std::exception_ptr thrown) const {
    if (isRunCancellation(thrown)) return std::make_exception_ptr(RunError(RunError::Cancelled{}));
    try {
        std::rethrow_exception(thrown);
    } catch (const Qwen4ChatSession::Stopped& stopped) {
        return std::make_exception_ptr(qwen4RunError(stopped.underlying));
    } catch (...) {
        return std::make_exception_ptr(qwen4RunError(thrown));
    }
}

}  // namespace corvane
