/*
 * Runs greedy K3 generation for the chat, with dense weights held in memory and routed experts
 * paged from disk. The constructor loads everything into one shared Loaded object. start checks
 * the request, waits for an earlier run, admits the new one against the memory budget and launches
 * a decode thread that reports through an event stream. The thread shares ownership of Loaded and
 * uses copies of the options, so it never touches the engine itself. A latch made for each run
 * carries cancellation from the session, the stream's end or the destructor.
 */
#include "kimi-k3/chat/CheckpointChatEngine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/paged/PagedRoutedExpertBackend.hpp"
#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/chat/ChatModelFiles.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/forward/TinyK3Weights.hpp"
#include "kimi-k3/runner/K3RunMeasurements.hpp"
#include "platform/files/UncachedFile.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "platform/text/NumberText.hpp"
#include "runners/peak/RunPeak.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

namespace {

// 8 x 1024 x 1024 bytes, for a thread that runs the whole forward pass.
constexpr std::size_t decodeThreadStackBytes = 8388608;

// The paged backend's timings, summed; read at pass boundaries for the pass summaries.
class ExpertTimings : public RoutedExpertPhaseObserver {
public:
    // A copy of the running sums. They grow for the engine's lifetime, so one pass is the
    // difference between two snapshots.
    struct Snapshot {
        std::uint64_t phase = 0;
        std::uint64_t ioWait = 0;
        std::uint64_t gather = 0;
        std::uint64_t gatherCount = 0;
        std::uint64_t ioWaitCount = 0;
    };

    void recordExpertPhase(std::uint64_t nanoseconds) override { phase_ += nanoseconds; }
    void recordIOWait(std::uint64_t nanoseconds) override {
        ioWait_ += nanoseconds;
        ++ioWaitCount_;
    }
    void recordGatherCompute(std::uint64_t nanoseconds) override { gather_ += nanoseconds; }
    void recordGatherEvaluation() override { ++gatherCount_; }

    Snapshot snapshot() const {
        // The five values are loaded one after another and not as a single atomic cut, so a
        // snapshot is consistent only while no expert work is in progress, as between passes.
        return {phase_.load(), ioWait_.load(), gather_.load(), gatherCount_.load(), ioWaitCount_.load()};
    }

private:
    // Atomic, so that callbacks from different threads lose no addition.
    std::atomic<std::uint64_t> phase_{0}, ioWait_{0}, gather_{0}, gatherCount_{0}, ioWaitCount_{0};
};

double seconds(std::uint64_t later, std::uint64_t earlier) {
    // Takes nanoseconds and returns seconds: 1500000000 and 500000000 give 1.0. The comparison
    // keeps the unsigned subtraction from wrapping to a huge value.
    return later >= earlier ? static_cast<double>(later - earlier) / 1e9 : 0.0;
}

std::string expertDirectoryOf(const CheckpointChatEngineOptions& options) {
    // An explicit directory wins, then an experts folder inside the model folder, then the model
    // folder itself.
    if (!options.expertDirectory.empty()) return options.expertDirectory;
    const std::filesystem::path nested = std::filesystem::path(options.directory) / "experts";
    std::error_code error;
    // The overload with an error code makes a missing or unreadable path count as no directory
    // instead of throwing.
    if (std::filesystem::is_directory(nested, error)) return nested.string();
    return options.directory;
}

}  // namespace

// What a run needs, owned jointly by the engine and the decode thread. Members are destroyed in
// reverse order, so the backend goes before the timings, containers and weights declared above it.
struct CheckpointChatEngine::Loaded {
    TinyK3Config config;
    std::unique_ptr<TinyK3Weights> weights;
    std::shared_ptr<const RoutedExpertContainers> containers;
    std::shared_ptr<ExpertTimings> timings = std::make_shared<ExpertTimings>();
    std::unique_ptr<PagedRoutedExpertBackend> backend;
    std::mutex lock;  // guards the fields below, written by the decode thread
    // Set by start for each run, so that the destructor can reach the run in progress.
    std::shared_ptr<RunCancellationLatch> currentLatch;
    // Stored by the decode thread when a run ends; until then readPath() answers with this text,
    // or with the previous run's routes.
    std::string readPath = "none yet";

    // The routes the expert readers took so far; never throws.
    std::string observedReadPath() noexcept {
        try {
            // A failure while gathering statistics becomes part of the text, so that it cannot
            // turn a finished run into a failed one.
            return readRoutes();
        } catch (const std::exception& error) {
            return std::string("unknown (") + error.what() + ")";
        }
    }

    // Sums the bytes of every container's reader by route and joins the names of the routes that
    // carried any. Direct and page-cache bytes together, for example, give the direct route's
    // name, then " + page_cache".
    std::string readRoutes() {
        std::uint64_t direct = 0;
        std::uint64_t dropped = 0;
        std::uint64_t cached = 0;
        for (const auto& [key, entry] : containers->entries()) {
            const TileReaderStatistics statistics = backend->reader(entry)->statistics();
            if (statistics.uncachedRoutes) {
                direct += statistics.uncachedRoutes->directBytes;
                dropped += statistics.uncachedRoutes->cacheDroppedBytes;
                const std::uint64_t routed =
                    statistics.uncachedRoutes->directBytes + statistics.uncachedRoutes->cacheDroppedBytes;
                // Bytes that took neither uncached route count as page cache: 100 read with 60
                // direct and 30 dropped leave 10. The comparison prevents an unsigned wrap when
                // the counters disagree.
                if (statistics.bytesRead > routed) cached += statistics.bytesRead - routed;
            } else {
                // Without route statistics, all of the reader's bytes are put down to the page
                // cache.
                cached += statistics.bytesRead;
            }
        }
        std::vector<std::string> parts;
        if (direct) parts.push_back(std::string(uncachedRouteName(UncachedRoute::direct)));
        if (dropped) parts.push_back(std::string(uncachedRouteName(UncachedRoute::cacheDropped)));
        if (cached) parts.emplace_back("page_cache");
        if (parts.empty()) return "no reads";
        std::string text = parts.front();
        for (std::size_t i = 1; i < parts.size(); ++i) text += " + " + parts[i];
        return text;
    }
};

CheckpointChatEngine::CheckpointChatEngine(CheckpointChatEngineOptions options) : options_(std::move(options)) {
    // Checked before any file is opened, so a budget that is too small costs no loading. A budget
    // equal to the minimum passes.
    if (options_.budgetBytes < options_.minimumBudgetBytes) {
        throw RunError(
            RunError::BudgetBelowMinimum{options_.budgetBytes, options_.minimumBudgetBytes, ModelID::kimiK3});
    }
    // Built locally and stored in loaded_ only at the end, after each step has succeeded. The
    // order matters: the weights need the configuration, and the backend needs the containers.
    auto loaded = std::make_shared<Loaded>();
    loaded->config = readChatModelConfig(options_.directory);
    loaded->weights = std::make_unique<TinyK3Weights>(options_.directory, loaded->config);
    loaded->containers =
        std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(expertDirectoryOf(options_)));
    PagedBackendConfiguration configuration;
    configuration.slotCount = options_.slotCount;
    configuration.queueDepth = options_.queueDepth;
    configuration.readAhead = options_.readAhead;
    configuration.noCache = options_.uncachedReads;
    configuration.slotAcquireTimeout = 120.0;
    // Handing over loaded->timings connects the backend's callbacks to the snapshots that the
    // decode thread takes.
    loaded->backend = std::make_unique<PagedRoutedExpertBackend>(loaded->containers, configuration, nullptr,
                                                                 TileReader::SuccessfulReadObserver{}, loaded->timings);
    loaded_ = std::move(loaded);
}

CheckpointChatEngine::~CheckpointChatEngine() {
    if (loaded_) {
        // Cancelling comes before joining, or the join would wait for the complete reply. The lock
        // is released at the end of this block because the decode thread takes it to store its
        // read path, and joining while holding it would deadlock.
        std::lock_guard guard(loaded_->lock);
        if (loaded_->currentLatch) loaded_->currentLatch->cancel();
    }
    if (thread_.joinable()) thread_.join();
}

std::string CheckpointChatEngine::label() const {
    return "interim engine: the K3 model over the checkpoint in " + options_.directory +
           " (dense weights resident, routed experts paged " +
           (options_.uncachedReads ? "uncached" : "through the page cache") + ", queue depth " +
           std::to_string(options_.queueDepth) + ", " + std::to_string(options_.slotCount) +
           " slots); the streamed K3 decode runner is not in this build";
}

std::int64_t CheckpointChatEngine::vocabularySize() const { return loaded_->config.vocabSize; }

std::string CheckpointChatEngine::readPath() const {
    // The decode thread may be replacing the string at this moment, so it is copied under the
    // lock.
    std::lock_guard guard(loaded_->lock);
    return loaded_->readPath;
}

std::optional<ChatStorageProbe> CheckpointChatEngine::storageProbe() const {
    ChatStorageProbe probe;
    std::uint64_t largest = 0;
    for (const auto& [key, entry] : loaded_->containers->entries()) {
        const std::uint64_t bytes = entry.byteLength().value_or(0);
        // Picks the largest container. A container of unknown length counts as 0 and is never
        // chosen, and the first one wins among equals. With no candidate the path stays empty and
        // there is no probe.
        if (bytes > largest) {
            largest = bytes;
            probe.path = entry.path();
        }
    }
    if (probe.path.empty()) return std::nullopt;
    // The probe reads in units of one pool slot.
    probe.readSizeBytes = loaded_->backend->pool()->slotBytes();
    probe.queueDepth = options_.queueDepth;
    return probe;
}

// Returns quietly when the run fits and throws otherwise. What fits is the floor of resident
// memory and slot pool, plus a working reserve for this prompt and reply length, within the
// budget.
void CheckpointChatEngine::admit(std::size_t promptTokens, std::int64_t maximumNewTokens) const {
    // The dense weights are resident already, so the process's resident size holds them; the slot
    // pool is counted whole whether its pages were touched yet or not.
    K3StatedRunBudget::Floor floor;
    // options_.holdings must not be null here. If the holdings cannot be priced, the floor keeps
    // its default resident value.
    if (const auto held = RunPeakMeter::pricedHoldingsNow(*options_.holdings)) floor.residentBytes = *held;
    // For example, 4 MiB slots times 128 make 512 MiB. A negative slot count is taken as 0, and a
    // product that overflows becomes UINT64_MAX instead of wrapping to a small pool.
    const auto pool = checkedMultiply(static_cast<std::uint64_t>(loaded_->backend->pool()->slotBytes()),
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(options_.slotCount, 0)));
    floor.expertPoolBytes = pool.value_or(UINT64_MAX);
    const std::uint64_t floorBytes = floor.totalBytes();
    const auto prompt = static_cast<std::int64_t>(promptTokens);
    const auto state = K3GenerationStateMemory::init(loaded_->config);
    const std::uint64_t reserve = K3StatedRunBudget::workingReserve(state, loaded_->config, prompt, maximumNewTokens);
    const auto needed = checkedAdd(floorBytes, reserve);
    // A sum that overflowed has no value and is refused like one above the budget; an exact match
    // is admitted.
    if (needed && *needed <= options_.budgetBytes) return;
    // Worked out only for the refusal, to tell the user how many new tokens would fit.
    const std::int64_t affordable = K3StatedRunBudget::affordableNewTokens(options_.budgetBytes, floorBytes, state,
                                                                           loaded_->config, prompt, maximumNewTokens);
    throw RunError(RunError::PromptNotSupported{
        K3StatedRunBudget::refusal(prompt, maximumNewTokens, floorBytes, reserve, options_.budgetBytes, affordable)});
}

// Refusals are thrown here on the caller's thread, before a stream exists. Once the thread is
// running, its failures arrive through the stream instead.
RunSession CheckpointChatEngine::start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) {
    if (maximumNewTokens < 1) {
        throw RunError(RunError::TooManyTokens{maximumNewTokens, loaded_->config.maximumPositionCount.value_or(0),
                                               ModelID::kimiK3});
    }
    if (promptIDs.empty()) throw RunError(RunError::PromptNotSupported{"the prompt holds no token ids"});
    if (const auto positions = loaded_->config.maximumPositionCount) {
        const auto count = static_cast<std::int64_t>(promptIDs.size());
        // The last generated token is never fed back, so it needs no position. With 100 positions
        // and a prompt of 90, a reply of 11 passes (10 > 10 is false) and 12 is refused.
        // Subtracting, after count is known to fit, avoids an overflow in the sum.
        if (count > *positions || maximumNewTokens - 1 > *positions - count) {
            throw RunError(RunError::PromptNotSupported{
                "the prompt (" + std::to_string(count) + " ids) and the requested reply (" +
                std::to_string(maximumNewTokens) + " tokens) pass the K3 configuration's " +
                std::to_string(*positions) + " positions"});
        }
    }
    // Waits for the previous run without cancelling it, so the call can block for as long as that
    // run lasts. One run at a time uses the backend, and admit then measures memory with no decode
    // in progress.
    if (thread_.joinable()) thread_.join();
    admit(promptIDs.size(), maximumNewTokens);

    auto latch = std::make_shared<RunCancellationLatch>();
    {
        std::lock_guard guard(loaded_->lock);
        // Published under the lock before the thread starts, so the destructor can cancel the run
        // from its first moment.
        loaded_->currentLatch = latch;
    }
    auto [events, continuation] = AsyncStream<RunEvent>::make();
    // Any end of the stream trips the latch, so a consumer that goes away stops the decode. After
    // a normal finish the latch no longer matters.
    continuation.onTermination([latch](StreamTermination) { latch->cancel(); });
    const RunHandleID handle = RunHandleID::random();
    const std::uint64_t budget = options_.budgetBytes;
    const std::string root = options_.directory;
    const std::int64_t queueDepth = options_.queueDepth;

    thread_ = NamedThread(
        ThreadOptions("corvane.k3-decode", decodeThreadStackBytes, QoSClass::userInitiated),
        [loaded = loaded_, latch, continuation = continuation, handle, budget, root, queueDepth, promptIDs,
         maximumNewTokens] {
            // The kernel's high-water mark over this run; closed before the stream ends.
            auto runPeakMeter = std::make_unique<RunPeakMeter>();
            // The monotonic tick measures durations, and the system time only stamps the start.
            const std::uint64_t startedTick = MonotonicClock::nowNanoseconds();
            const SystemTime started = std::chrono::system_clock::now();
            // The backend's counter runs over the engine's lifetime, so this run's bytes are
            // measured from here.
            const std::uint64_t bytesAtStart = loaded->backend->bytesRead().value;
            std::vector<std::int64_t> tokenIDs;
            std::vector<double> passSeconds;
            std::optional<ByteAccounting> prefillBytes;
            std::optional<ByteAccounting> completedBytes;
            std::string phaseName = "starting";
            RunGenerationStage stage = RunGenerationStage::preparing;

            const auto byteSnapshot = [&] {
                const std::uint64_t now = loaded->backend->bytesRead().value;
                const std::uint64_t expert = now >= bytesAtStart ? now - bytesAtStart : 0;
                // Deterministic bytes are zero because the dense weights were loaded by the
                // constructor; expert bytes are therefore also the total.
                return ByteAccounting{expert, std::uint64_t{0}, expert};
            };
            // Builds one telemetry value from the run's local variables, which it reads by
            // reference, so it must be called on the decode thread. The override lets the summary
            // report the terminal stage without changing stage.
            const auto telemetry = [&](std::optional<RunGenerationStage> stageOverride) {
                RunTelemetry t;
                t.at = std::chrono::system_clock::now();
                t.elapsed = MonotonicClock::secondsSince(startedTick);
                t.phase = phaseName;
                t.generationStage = stageOverride ? stageOverride : std::optional(stage);
                t.bytes = byteSnapshot();
                if (t.elapsed > 0) t.bytesPerSecond = static_cast<double>(t.bytes.totalBytesRead) / t.elapsed;
                const auto n = static_cast<std::int64_t>(tokenIDs.size());
                if (!passSeconds.empty()) t.prefillSeconds = passSeconds.front();
                double decode = 0;
                for (std::size_t i = 1; i < passSeconds.size(); ++i) decode += passSeconds[i];
                t.decodeSeconds = decode;
                // The first token comes out of the prefill pass, so n tokens mean n - 1 decode
                // steps.
                t.decodeTokensCompleted = n > 0 ? n - 1 : 0;
                // Five tokens with passes of 10 s and then four of 0.5 s give 4 / 2 = 2 tokens per
                // second; the prefill time is left out.
                if (n >= 2 && decode > 0) t.tokensPerSecond = static_cast<double>(n - 1) / decode;
                t.prefillBytes = prefillBytes;
                t.completedTokenBytes = completedBytes;
                if (n >= 2 && prefillBytes && completedBytes) {
                    if (const auto delta = completedBytes->delta(*prefillBytes)) {
                        // Expert bytes per decoded token, without the prefill: 1000 bytes after
                        // prefill and 1800 after five tokens give 800 / 4 = 200. n >= 2 keeps the
                        // divisor above zero.
                        t.bytesPerToken = delta->totalBytesRead / static_cast<std::uint64_t>(n - 1);
                    }
                }
                t.byteAccountingReported = true;
                t.declaredBudgetBytes = budget;
                if (const auto footprint = ProcessFootprint::current()) {
                    t.footprintBytes = footprint->footprintBytes;
                    t.availableBytes = footprint->availableBytes;
                    // Each telemetry value also feeds the peak meter a sample, so the sampled peak
                    // is only as fine as the telemetry is frequent.
                    runPeakMeter->raise(footprint->footprintBytes, footprint->peakFootprintBytes);
                }
                t.peakFootprintBytes = runPeakMeter->bytes();
                if (const auto usage = MemoryUsage::current()) t.residentBytes = usage->residentBytes;
                t.mlxActiveBytes = tensor::get_active_memory();
                t.mlxCacheBytes = tensor::get_cache_memory();
                t.mlxPeakBytes = tensor::get_peak_memory();
                return t;
            };
            // Takes the final telemetry first, since that adds a last sample, then closes the
            // meter and reads the peak. Changing this order would lose the sample or report a peak
            // that is not final.
            const auto summary = [&](bool cancelled) {
                RunSummary s;
                s.handle = handle;
                s.model = ModelID::kimiK3;
                s.tokenIDs = tokenIDs;
                s.wallSeconds = MonotonicClock::secondsSince(startedTick);
                phaseName = cancelled ? "cancelled" : "finished";
                s.finalTelemetry = telemetry(RunGenerationStage::terminal);
                s.tokensPerSecond = s.finalTelemetry.tokensPerSecond;
                runPeakMeter->close();
                const RunPeak runPeak = runPeakMeter->peak();
                // Replaces the figure sampled before closing, so the telemetry and the summary
                // state the same peak.
                s.finalTelemetry.peakFootprintBytes = runPeak.bytes;
                s.peakFootprintBytes = runPeak.bytes;
                s.budgetRespected = budget >= s.peakFootprintBytes;
                // Records where the peak figure came from next to the sampled value, so the two
                // can be compared.
                nlohmann::json record = {{"peakFootprintSource", runPeak.source},
                                         {"sampledPeakFootprintBytes", runPeak.sampledBytes}};
                if (runPeak.note) record["peakFootprintNote"] = *runPeak.note;
                const std::string recordText = record.dump();
                s.resultJSON = std::vector<std::uint8_t>(recordText.begin(), recordText.end());
                const std::string plural = tokenIDs.size() == 1 ? "" : "s";
                s.headline =
                    (cancelled ? "cancelled after " + std::to_string(tokenIDs.size()) + " of " +
                                     std::to_string(maximumNewTokens) + " token" + (maximumNewTokens == 1 ? "" : "s")
                               : std::to_string(tokenIDs.size()) + " token" + plural) +
                    ", " + fixedText(s.wallSeconds, 1) + " s, peak " + formatByteCount(s.peakFootprintBytes) +
                    (s.budgetRespected ? "" : ", OVER BUDGET");
                s.lines.push_back("read 0 B deterministic (resident) + " +
                                  formatByteCount(s.finalTelemetry.bytes.expertBytesRead.value_or(0)) + " expert");
                return s;
            };

            try {
                RunKnobs knobs;
                knobs.queueDepth = queueDepth;
                continuation.yield(RunEvent{RunEvent::Accepted{
                    RunAcceptance{handle, ModelID::kimiK3, budget, std::nullopt, knobs, root, started}}});
                // Model and state are made anew for each run, so no context carries over from an
                // earlier prompt; the weights and the backend are reused.
                K3Model model(loaded->config, *loaded->weights, *loaded->backend);
                model.captureDiagnosticTensors = false;
                const std::int64_t layerCount = loaded->config.numHiddenLayers;
                // Every layer's end is a phase and a telemetry value, so the footprint peak is sampled
                // once per layer.
                model.onLayerCompleted = [&](std::int64_t layer, double layerSeconds) {
                    // Throws out of model.forward, which ends the pass early. A cancellation
                    // therefore waits for the current layer at most, not for the whole pass.
                    latch->throwIfCancelled();
                    continuation.yield(RunEvent{RunEvent::Phase{
                        RunPhase{phaseName, stage, static_cast<double>(layer + 1) / static_cast<double>(layerCount),
                                 "layer " + std::to_string(layer + 1) + "/" + std::to_string(layerCount) + " — " +
                                     fixedText(layerSeconds, 2) + " s",
                                 std::nullopt, std::nullopt}}});
                    continuation.yield(RunEvent{RunEvent::Telemetry{telemetry(std::nullopt)}});
                };
                // Holds what earlier passes computed, which is why a decode pass feeds only the
                // newest token.
                TinyK3State state;
                // One token per pass, always up to maximumNewTokens: no token ends the loop, so a
                // consumer that wants to stop sooner has to cancel.
                for (std::int64_t pass = 0; pass < maximumNewTokens; ++pass) {
                    latch->throwIfCancelled();
                    phaseName = pass == 0 ? "prefill" : "decode " + std::to_string(pass);
                    stage = pass == 0 ? RunGenerationStage::prefill : RunGenerationStage::decode;
                    continuation.yield(RunEvent{RunEvent::Phase{RunPhase{
                        phaseName, stage, 0.0, "layer 0/" + std::to_string(layerCount), std::nullopt, std::nullopt}}});
                    const ExpertTimings::Snapshot before = loaded->timings->snapshot();
                    const std::uint64_t passStart = MonotonicClock::nowNanoseconds();
                    // The prefill feeds the whole prompt. Later passes feed the last token, which
                    // exists because pass 0 has appended one.
                    const std::vector<std::int64_t> input =
                        pass == 0 ? promptIDs : std::vector<std::int64_t>{tokenIDs.back()};
                    const std::int64_t token = model.forward(input, state).greedyTokenId;
                    // Cleared before the clock is read, so its cost counts towards the pass.
                    tensor::clear_cache();
                    const double secondsOfPass = MonotonicClock::secondsSince(passStart);
                    const ExpertTimings::Snapshot after = loaded->timings->snapshot();
                    passSeconds.push_back(secondsOfPass);
                    // Pass time, bytes and token are all stored before the next telemetry call,
                    // which divides them by one another and would otherwise mix two passes.
                    completedBytes = byteSnapshot();
                    if (pass == 0) prefillBytes = completedBytes;
                    tokenIDs.push_back(token);
                    continuation.yield(RunEvent{RunEvent::Token{
                        TokenEvent{pass, token, std::nullopt, secondsOfPass, pass == 0, std::nullopt}}});
                    continuation.yield(RunEvent{RunEvent::Telemetry{telemetry(std::nullopt)}});

                    const double ioWait = seconds(after.ioWait, before.ioWait);
                    const double gather = seconds(after.gather, before.gather);
                    // What remains of the expert phase once waiting and gathering are taken out:
                    // 5.0 - 3.0 - 1.5 = 0.5 s. It is held at zero in case the parts exceed the
                    // phase.
                    const double other = std::max(0.0, seconds(after.phase, before.phase) - ioWait - gather);
                    const auto total = [](const std::vector<double>& values) {
                        double sum = 0;
                        for (const double value : values) sum += value;
                        return std::max(sum, 0.0);
                    };
                    const auto count = [](const std::vector<double>& values) {
                        return static_cast<std::int64_t>(values.size());
                    };
                    RunPhaseSummary passSummary(
                        pass == 0 ? RunPassKind::prefill : RunPassKind::decode, pass, 1, secondsOfPass,
                        {RunPhaseTerm{std::string(RunPhaseTermName::deterministicRead), 0.0, std::nullopt, true},
                         RunPhaseTerm{std::string(RunPhaseTermName::stagerWait), 0.0, std::nullopt, true},
                         RunPhaseTerm{std::string(RunPhaseTermName::expertIOWait), ioWait,
                                      static_cast<std::int64_t>(after.ioWaitCount - before.ioWaitCount), true},
                         RunPhaseTerm{std::string(RunPhaseTermName::expertGatherCompute), gather,
                                      static_cast<std::int64_t>(after.gatherCount - before.gatherCount), true},
                         RunPhaseTerm{std::string(RunPhaseTermName::expertOther), other, std::nullopt, true},
                         RunPhaseTerm{std::string(RunPhaseTermName::attentionBarrier),
                                      total(model.lastLayerAttentionBarrierSeconds),
                                      count(model.lastLayerAttentionBarrierSeconds), true},
                         RunPhaseTerm{std::string(RunPhaseTermName::reclaim), total(model.lastLayerReclaimSeconds),
                                      count(model.lastLayerReclaimSeconds), true},
                         RunPhaseTerm{std::string(RunPhaseTermName::stagedRead), 0.0, std::nullopt, false},
                         RunPhaseTerm{std::string(RunPhaseTermName::layerTotal), total(model.lastLayerSeconds),
                                      count(model.lastLayerSeconds), false}});
                    // A summary whose terms do not agree is left out, and the run goes on without
                    // it.
                    if (passSummary.isConsistent()) {
                        continuation.yield(RunEvent{RunEvent::PhaseSummary{std::move(passSummary)}});
                    }
                }
                {
                    std::lock_guard guard(loaded->lock);
                    // Stored before the Finished event, so a consumer that reacts to the event by
                    // calling readPath() gets the routes of this run included.
                    loaded->readPath = loaded->observedReadPath();
                }
                continuation.yield(RunEvent{RunEvent::Finished{summary(false)}});
                continuation.finish();
            } catch (const RunError& error) {
                {
                    std::lock_guard guard(loaded->lock);
                    loaded->readPath = loaded->observedReadPath();
                }
                // Cancellation is an ordinary ending: the consumer gets a summary of the tokens so
                // far and a stream that closes without an error. Other run errors end the stream
                // with the exception itself.
                if (std::holds_alternative<RunError::Cancelled>(error.errorCase())) {
                    continuation.yield(RunEvent{RunEvent::Cancelled{summary(true)}});
                    continuation.finish();
                } else {
                    runPeakMeter->close();
                    continuation.finish(std::current_exception());
                }
            } catch (...) {
                // The exception goes to the stream because one that left the thread function would
                // terminate the process. The read path is not refreshed here and keeps its earlier
                // text.
                runPeakMeter->close();
                continuation.finish(std::current_exception());
            }
        });

    // The cancel function holds the latch and not the engine, so it can still be called after the
    // engine has been destroyed.
    RunSession session{handle, std::move(events), std::nullopt, [latch] { latch->cancel(); }};
    return session;
}

}  // namespace corvane
