#include "qwen4/run/Qwen4RunEngine.hpp"

#include <malloc.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "experts/step/StepTokenText.hpp"
#include "qwen4/chat/Qwen4TurnModel.hpp"
#include "qwen4/run/Qwen4PassSummary.hpp"
#include "qwen4/run/Qwen4PlanRefusal.hpp"
#include "qwen4/run/Qwen4ReadPath.hpp"
#include "qwen4/run/Qwen4RunTurnReporter.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "qwen4/runner/Qwen4ReadConfiguration.hpp"
#include "runs/contract/RunError.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

namespace {

std::int64_t checkedReach(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw RunError(RunError::PromptNotSupported{"this conversation's positions leave 64 bits"});
    }
    return sum;
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Qwen4RunCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

Qwen4ModelOptions qwen4RunModelOptions(const Qwen4MemoryPlan& plan, Qwen4ProfileMode profile,
                                       std::shared_ptr<ReadPipeline> pipeline) {
    Qwen4ModelOptions options;
    options.activationDType = tensor::bfloat16;
    options.rowDequantization = Qwen4RowDequantization::scaleDType;
    options.residency = *residency(plan.rung);
    options.readPipeline = std::move(pipeline);
    options.verifiesTileDigests = false;
    options.rollbackWindow = 0;
    options.expertSchedule = Qwen4ExpertSchedule::expertMajor;
    options.attentionScoreBytes = static_cast<std::int64_t>(Qwen4MemoryPlan::attentionScoreAllowanceBytes);
    options.profile = profile;
    options.streamSchedule = plan.streamSchedule();
    options.streamSchedule.headWindowTiles = std::max<std::int64_t>(1, options.streamSchedule.headWindowTiles);
    return options;
}

Qwen4RunEngine::Qwen4RunEngine(RunRequest request, RunHandleID handle, Qwen4RunSettings settings,
                               std::shared_ptr<RunCancellationLatch> latch,
                               AsyncStream<RunEvent>::Continuation continuation, SystemTime startedAt,
                               Qwen4RunProbes probes)
    : request_(std::move(request)),
      settings_(std::move(settings)),
      latch_(std::move(latch)),
      continuation_(std::move(continuation)),
      startedAt_(startedAt),
      probes_(probes),
      measurements_(handle, request_.memoryBudgetBytes, std::move(probes)) {}

void Qwen4RunEngine::send(RunEvent event) { continuation_.yield(std::move(event)); }

void Qwen4RunEngine::log(std::string line) {
    measurements_.lines.push_back(line);
    send(RunEvent{RunEvent::Log{std::move(line)}});
}

void Qwen4RunEngine::phase(const std::string& name, RunGenerationStage stage, std::string detail) {
    RunPhase p;
    p.name = name;
    p.generationStage = stage;
    p.detail = std::move(detail);
    send(RunEvent{RunEvent::Phase{std::move(p)}});
}

void Qwen4RunEngine::throwIfCancelled() const {
    if (latch_->isCancelled()) throw Qwen4RunCancelled();
}

std::pair<std::int64_t, std::string> Qwen4RunEngine::readQueueDepth(const Qwen4Container& container) {
    if (settings_.readQueueDepth) {
        return {*settings_.readQueueDepth, "stated " + std::to_string(*settings_.readQueueDepth)};
    }
    // The reads the run waits for most: the routed experts' tiles, over every tile file (the span
    // the decode reads) at the widest stride.
    std::vector<std::string> files;
    std::int64_t stride = 0;
    const std::string root = request_.artifact.root.string();
    for (const auto& [unit, layouts] : container.expertLayouts()) {
        for (const auto& [projection, layout] : layouts) {
            stride = std::max(stride, layout.tileStride);
            const std::string file = container.manifest().tileFile(unit, rawValue(projection)).path;
            files.push_back(container.prefix().empty() ? root + "/" + file : container.path(file));
        }
    }
    if (!settings_.readCalibration) settings_.readCalibration = std::make_shared<QueueDepthCalibration>();
    try {
        const QueueDepthMeasurement measured = settings_.readCalibration->depthFor(files, stride, ReadEngine::ring);
        return {measured.queueDepth, "measured " + std::to_string(measured.queueDepth) + " (" + measured.engine + ", " +
                                         std::to_string(measured.readSizeBytes) + " B reads)"};
    } catch (const std::exception& error) {
        // Without a measurement the pipeline reads at the depth the run used before it measured.
        return {4, std::string("4, not measured: ") + error.what()};
    }
}

std::unique_ptr<Qwen4HeldConversations::Held> Qwen4RunEngine::run() {
    const auto* prompt = std::get_if<Prompt::TokenIDs>(&request_.prompt.value);
    if (!prompt || prompt->ids.empty()) throw RunError(RunError::PromptNotSupported{"Qwen4 takes token ids"});
    const auto& authority = request_.artifact.runtimeAuthority;
    if (!authority) throw RunError(RunError::ArtifactNotReady{"Qwen4 requires a rooted runtime authority"});
    const std::string artifactKey = Qwen4ProductArtifact::artifactKey(*authority);

    phase("preparing", RunGenerationStage::preparing, "opening the container");
    throwIfCancelled();

    const auto& chat = settings_.chat;
    std::unique_ptr<Qwen4HeldConversations::Held> held;
    if (chat) {
        held = settings_.heldConversations->take(chat->conversationID, artifactKey);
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
    std::shared_ptr<const Qwen4Container> container;
    std::uint64_t entryFootprint = 0;
    std::uint64_t entryResident = 0;
    if (continuing) {
        container = held->container;
        entryFootprint = held->entryFootprintBytes;
        entryResident = held->entryResidentBytes;
    } else {
        if (const auto sample = probes_.footprint()) entryFootprint = sample->footprintBytes;
        container = Qwen4ProductArtifact::admitContainer(authority, settings_.source, settings_.publication.repoID,
                                                         settings_.publication.revision, settings_.rankFile);
        // The budget holds the whole process: the turn is priced from what it holds now, its code,
        // libraries and the container's manifest included, once what the opening left free in the
        // heap went back.
        ::malloc_trim(0);
        if (const auto held = RunPeakMeter::pricedHoldingsNow(*settings_.holdings, probes_.peakFiles))
            entryResident = *held;
    }
    container->setUncachedReads(settings_.uncachedReads);
    Qwen4DialLadder ladder = Qwen4DialLadder::of(*container, settings_.policy, settings_.residencyCeilingBytes);
    // Where probes stand for the process (nothing resident read), the plan prices the run's terms alone.
    ladder.residentAtEntryBytes = entryResident;
    ladder.processAllowanceBytes = entryResident != 0 ? Qwen4MemoryPlan::runProcessAllowanceBytes : 0;
    ladder.cacheBoundedByPass = settings_.cacheBoundedByPass;

    std::vector<std::int64_t> input;
    std::int64_t reach = 0;
    std::int64_t prefillTokens = 0;
    if (continuing) {
        input = chat->continuationTokenIDs;
        const auto fed = static_cast<std::int64_t>(held->session->fedTokenIDs(input).size());
        reach = checkedReach(checkedReach(static_cast<std::int64_t>(held->session->consumedTokenIDs().size()), fed),
                             std::max<std::int64_t>(1, request_.maximumNewTokens) - 1);
        prefillTokens = fed;
    } else {
        input = prompt->ids;
        reach = checkedReach(static_cast<std::int64_t>(input.size()), request_.maximumNewTokens - 1);
        prefillTokens = static_cast<std::int64_t>(input.size());
    }

    const auto plan = ladder.plan(request_.memoryBudgetBytes, reach, prefillTokens);
    if (!plan) {
        if (continuing) settings_.heldConversations->store(std::move(held));
        throw qwen4NoRungRefusal(ladder, Qwen4TurnReach{prefillTokens, request_.maximumNewTokens, reach},
                                 request_.memoryBudgetBytes);
    }
    log(Qwen4RunLines::plan(*plan, request_.memoryBudgetBytes, continuing));
    throwIfCancelled();
    tensor::set_cache_limit(static_cast<std::size_t>(std::min<std::uint64_t>(
        plan->mlxCacheBytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));

    std::shared_ptr<Qwen4Model> model;
    std::unique_ptr<Qwen4ChatSession> session;
    const bool sameRung = continuing && held->rung == plan->rung;
    if (!sameRung && plan->rung == Qwen4MemoryRung::mtpDense) {
        throw RunError(RunError::PinPlanUnitUnsupported{"mtp-dense"});
    }
    // The run's one read pipeline: the plan's arena and read-ahead terms at the measured depth. What
    // the held model holds goes first (its last run's pipeline, or the whole model at another rung),
    // so that two arenas, or two rungs' pins, are never resident together.
    if (sameRung) {
        held->model->releaseReadPipeline();
    } else if (continuing) {
        session = std::move(held->session);
        held->model.reset();
        tensor::clear_cache();
    }
    const auto [queueDepth, queueDepthLine] = readQueueDepth(*container);
    const ReadPipelineConfiguration readConfiguration =
        qwen4ReadConfiguration(*plan, queueDepth, settings_.uncachedReads);
    auto pipeline =
        std::make_shared<ReadPipeline>(readConfiguration, settings_.readDevice ? settings_.readDevice() : nullptr);
    const ReadBufferPages arenaPages = pipeline->arenaPages();
    log("read pipeline: arena " + std::to_string(readConfiguration.arenaBytes) + " B (read-ahead " +
        std::to_string(readConfiguration.readAheadBytes) + " B) on " + arenaPages.backing +
        (arenaPages.fallbackReason ? " (" + *arenaPages.fallbackReason + ")" : std::string()) + ", " +
        pipeline->engineName() + ", queue depth " + queueDepthLine);
    Qwen4StreamSchedule runSchedule = plan->streamSchedule();
    runSchedule.headWindowTiles = std::max<std::int64_t>(1, runSchedule.headWindowTiles);
    if (sameRung) {
        model = held->model;
        model->useReadPipeline(pipeline, runSchedule);
        session = std::move(held->session);
    } else {
        phase("preparing", RunGenerationStage::preparing, "loading " + std::string(rawValue(plan->rung)));
        Qwen4ModelOptions options = qwen4RunModelOptions(*plan, settings_.profile, pipeline);
        if (settings_.residencyHanded) options.residency = settings_.residencyHanded(options.residency);
        model = std::make_shared<Qwen4Model>(container, std::move(options));
    }
    held.reset();
    if (settings_.layerObserver) model->setLayerObserver(settings_.layerObserver);
    const Qwen4StreamSchedule schedule = model->streamSchedule();
    log(Qwen4RunLines::streams(*plan, schedule.headWindowTiles, schedule.readAheadBytes));
    log(Qwen4RunLines::held(model->residentBytes()));

    RunAcceptance acceptance;
    acceptance.handle = measurements_.handle;
    acceptance.model = ModelID::qwen4_35bA3b;
    acceptance.declaredBudgetBytes = request_.memoryBudgetBytes;
    acceptance.effectiveKnobs = request_.knobs;
    acceptance.effectiveKnobs.readAheadReserveBytes = schedule.readAheadBytes;
    if (plan->headWindowTiles >= 1) {
        acceptance.effectiveKnobs.logitChunkRows = schedule.headWindowTiles * container->headLayout().geometry.rows;
    } else {
        acceptance.effectiveKnobs.logitChunkRows.reset();
    }
    acceptance.artifactRoot = request_.artifact.root.string();
    acceptance.startedAt = startedAt_;
    send(RunEvent{RunEvent::Accepted{acceptance}});

    Qwen4ModelTurns turns(*model);
    if (!session) {
        try {
            session = std::make_unique<Qwen4ChatSession>(turns, settings_.stopTokenIDs);
        } catch (const std::exception& error) {
            throw RunError(RunError::Underlying{error.what()});
        }
    }
    // The lifetime baseline is the process's own peak now; the kernel's mark counts from the turn's
    // start, the model's opening included.
    measurements_.sentry = std::make_shared<RunBudgetSentry>(
        request_.memoryBudgetBytes, nullptr, nullptr, RunBudgetSentry::processFootprintProbe(), std::move(peakMeter));
    measurements_.sentry->arm(entryFootprint, RunBudgetSentry::MarkFrom::meterOpening);
    const auto baseline = turns.readTotals();
    measurements_.bytesReadSinceStart = [model, baseline] {
        const auto now = readsBetween(baseline, Qwen4ModelTurns(*model).readTotals());
        const std::uint64_t deterministic = now.layerDense + now.finalMixer + now.head + now.embedding + now.ngram;
        std::uint64_t total = 0;
        if (__builtin_add_overflow(deterministic, now.experts, &total)) total = UINT64_MAX;
        return ByteAccounting{total, deterministic, now.experts};
    };

    Qwen4RunTurnReporter reporter(
        latch_, measurements_, [this](RunEvent e) { send(std::move(e)); }, probes_.footprint);
    if (const auto sample = probes_.footprint()) {
        const auto bytes = measurements_.sentry->sampleFootprint(sample->footprintBytes, sample->peakFootprintBytes);
        if (bytes > request_.memoryBudgetBytes) {
            throw RunError(RunError::BudgetExceeded{bytes, request_.memoryBudgetBytes});
        }
    }
    const std::int64_t passes = static_cast<std::int64_t>(
        Qwen4ChatSession::passRanges(static_cast<std::int64_t>(session->fedTokenIDs(input).size()), plan->passTokens,
                                     false, session->turnCount() > 0)
            .size());
    send(RunEvent{RunEvent::Phase{Qwen4RunTurnReporter::prefillPhase(0, passes)}});
    reporter.startTurn();

    const auto makeHeld = [&](const std::vector<std::int64_t>& generated) {
        auto result = std::make_unique<Qwen4HeldConversations::Held>();
        result->conversationID = chat->conversationID;
        result->artifactKey = artifactKey;
        result->container = container;
        result->model = model;
        result->rung = plan->rung;
        result->session = std::move(session);
        result->historyKey = Qwen4ChatHistory::key(chat->historyKeyThroughUser, "assistant",
                                                   chat->decodeAnswer ? chat->decodeAnswer(generated) : "");
        result->entryFootprintBytes = entryFootprint;
        result->entryResidentBytes = entryResident;
        return result;
    };
    Qwen4ChatSession::Observer observer = reporter.observer();
    observer.logits = settings_.logitsObserver;
    // The pipeline's counters over the decode: from the first token (the prefill's) to the last;
    // each decode pass's phase summary from its own stretch of them.
    std::optional<ReadPipelineCounters> decodeStart;
    std::optional<ReadPipelineCounters> decodeEnd;
    std::uint64_t decodeStartNanoseconds = 0;
    std::uint64_t decodeEndNanoseconds = 0;
    observer.token = [&, report = observer.token](std::int64_t index, std::int64_t id, double seconds) {
        // The next token's pass begins: each weight file's check runs again at its first read.
        pipeline->beginPass();
        const ReadPipelineCounters now = pipeline->counters();
        if (index > 0 && decodeStart) {
            const ReadPipelineCounters& before = decodeEnd ? *decodeEnd : *decodeStart;
            if (const auto summary = qwen4PassSummary(index, seconds, now.since(before), model->lastPassTimes())) {
                send(RunEvent{RunEvent::PhaseSummary{*summary}});
            }
            if (!model->stepCounts().empty()) {
                log("decode " + std::to_string(index) + ": " + stepCountsText(model->stepCounts().back()));
            }
        }
        (index == 0 ? decodeStart : decodeEnd) = now;
        (index == 0 ? decodeStartNanoseconds : decodeEndNanoseconds) = MonotonicClock::nowNanoseconds();
        if (report) report(index, id, seconds);
    };
    try {
        const auto turn = session->turn(turns, input, request_.maximumNewTokens, plan->passTokens, false, observer);
        measurements_.lines.push_back(Qwen4RunLines::turn(turn));
        log("read path: " + Qwen4ReadPath{settings_.uncachedReads, pipeline->counters()}.text());
        if (!model->stepCounts().empty()) {
            log(oneTokenStepLine(model->stepCounts()) + "; arena " + formatByteCount(model->step().arenaBytes()) +
                " of " + formatByteCount(plan->stepArenaBytes) + " priced, " +
                std::to_string(model->step().planCount()) + " plans");
        }
        if (decodeStart && decodeEnd) {
            measurements_.lines.push_back(Qwen4RunLines::decodeReads(
                decodeEnd->since(*decodeStart),
                static_cast<double>(decodeEndNanoseconds - decodeStartNanoseconds) / 1e9, pipeline->arenaPages()));
        }
        measurements_.lines.push_back(Qwen4RunLines::perTokenChecks(reporter.decodeBookkeeping()));
        if (const auto profile = model->profileSummary()) {
            measurements_.lines.push_back("decode profile: " + nlohmann::json(*profile).dump());
        }
        if (!chat) return nullptr;
        return makeHeld(turn.generatedTokenIDs);
    } catch (const Qwen4ChatSession::Stopped& stopped) {
        // Only a turn whose prompt was fully consumed is held: a key claiming the user turn over a
        // state that never read it would let the next turn continue from the wrong context.
        if (chat && isCancellation(stopped.underlying) && stopped.prefillCompleted && session->isUsable()) {
            settings_.heldConversations->store(makeHeld(stopped.generatedTokenIDs));
        }
        throw;
    }
}

void Qwen4RunEngine::closePeak() {
    // The kernel's interval closes before the terminal event, so that the next turn may reset the
    // mark; the figures read afterwards keep its last reading.
    if (measurements_.sentry && measurements_.sentry->peakMeter()) measurements_.sentry->peakMeter()->close();
}

void Qwen4RunEngine::runOnDecodeThread() {
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        auto held = run();
        if (held) settings_.heldConversations->store(std::move(held));
        closePeak();
        send(RunEvent{RunEvent::Finished{measurements_.summary(false)}});
    } catch (const Qwen4ChatSession::Stopped& stopped) {
        if (isCancellation(stopped.underlying)) {
            cancelled = true;
        } else {
            failure = stopped.underlying;
        }
    } catch (const Qwen4RunCancelled&) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (cancelled) {
        closePeak();
        send(RunEvent{RunEvent::Cancelled{measurements_.summary(true)}});
    }
    closePeak();
    measurements_.bytesReadSinceStart = nullptr;
    // The flow stream ends with the run, whatever its end (the summary's last window, when there
    // was one, already ended it): the meter lives on with the run's cancellation.
    if (probes_.payloadFlow) probes_.payloadFlow->emitSample(true);
    if (request_.artifact.scope) request_.artifact.scope->release();
    if (failure) {
        continuation_.finish(std::make_exception_ptr(qwen4RunError(failure)));
    } else {
        continuation_.finish();
    }
}

}  // namespace corvane
