/*
 * Decodes each prompt greedily with the experts streamed from storage, and measures speed, bytes
 * and memory pass by pass. The checkpoint, the resident weights and the expert containers are
 * opened once and shared, while every measured prompt gets a new backend and model so that its
 * counters begin afresh. During a decode the model calls back into two observers, which fill local
 * variables of the loop body; when it returns, these are condensed into one prompt run. The
 * collected runs then give the headline, the text lines and the JSON document.
 */
#include "scenarios/qwen/QwenDecodeScenario.hpp"

#include <algorithm>

#include "qwen4/checkpoint/QwenCheckpoint.hpp"
#include "qwen4/checkpoint/QwenResidentWeights.hpp"
#include "qwen4/compact/QwenMoEModel.hpp"
#include "qwen4/experts/QwenExpertContainers.hpp"
#include "scenarios/harness/ArrayFloats.hpp"
#include "scenarios/harness/FormatText.hpp"
#include "scenarios/harness/ReportJSON.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

namespace fs = std::filesystem;
using QwenDecodeRecords::PromptRun;
using QwenDecodeRecords::StepRecord;

// Built on the first call and shared from then on. The model is fed the token ids alone; the text
// appears only in the log and the report, so changing it without the ids changes nothing in the
// decode. The last field is the first token a run must produce, and a prompt without one is not
// gated.
const std::vector<QwenDecodeScenario::Prompt>& QwenDecodeScenario::builtInPrompts() {
    static const std::vector<Prompt> prompts{
        {"en-count", "screened", "one two three four", {603, 1378, 2326, 3040}, std::nullopt},
        {"zh-everest",
         "screened",
         "\u4e16\u754c\u4e0a\u6700\u9ad8\u7684\u5c71\u5cf0\u662f",
         {102506, 106667, 57811, 100035, 20412},
         100088},
        {"mix-return", "screened", "def add(a, b): return a", {750, 912, 2877, 11, 293, 1648, 470, 264}, 488},
        {"free-why-sky",
         "free",
         "Why is the sky blue?",
         {151644, 872, 198, 10234, 374, 279, 12884, 6303, 30, 151645, 198, 151644, 77091, 198},
         std::nullopt}};
    return prompts;
}

std::string QwenDecodeScenario::summary() const {
    return std::to_string(settings_.tokens) + " greedy tokens per prompt, " + std::to_string(settings_.repetitions) +
           "\u00d7 \u2014 experts streamed through a " + std::to_string(settings_.cacheBudgetExperts) + "-slot pool.";
}

// Called for the warm-up backend and for every measured one, so all of them run with equal
// settings. The dispatch size is raised to at least 1; the pool size and prefetch scope are passed
// on as set.
QwenStreamedExpertBackend::Configuration QwenDecodeScenario::backendConfiguration() const {
    QwenStreamedExpertBackend::Configuration configuration;
    configuration.cacheBudgetExperts = settings_.cacheBudgetExperts;
    configuration.queueDepth = 4;
    configuration.readAhead = 3;
    configuration.noCache = true;
    configuration.cachePolicy = CachePolicy::leastRecentlyUsed();
    configuration.slotAcquireTimeout = 300;
    configuration.verifyDigests = false;
    configuration.prefetchScope = settings_.prefetchScope;
    configuration.expertsPerDispatch = std::max<std::int64_t>(1, settings_.expertsPerDispatch);
    return configuration;
}

namespace {

std::string size(std::uint64_t bytes) { return ByteSize::format(bytes); }

// Shuts the prompt run's backend down on every way out.
struct BackendShutdown {
    // Holds its own reference, so the backend is still alive when shutdown is called. The holder
    // has to be declared before the model that uses the backend: the model is then destroyed first
    // and does not outlast the shutdown.
    std::shared_ptr<QwenStreamedExpertBackend> backend;
    ~BackendShutdown() {
        if (backend) backend->shutdown();
    }
};

}  // namespace

ScenarioResult QwenDecodeScenario::run(const ScenarioContext& context) {
    const Settings& s = settings_;
    const fs::path modelFolder = s.resolveModel();
    const fs::path containerFolder = s.resolveContainers();
    // Comes after both resolvers, so the bracket runs only if both folders were obtained, and then
    // on every way out.
    const CallOnExit bracket{s.accessBracket};
    const std::string scopeName(QwenStreamedExpertBackend::rawValue(s.prefetchScope));

    context.log(formatText("%-12s", "model:") + modelFolder.string());
    context.log("containers: " + containerFolder.string());
    context.log("budget: " + size(s.declaredBudgetBytes) + " declared, " + std::to_string(s.cacheBudgetExperts) +
                " pool slots, " + std::to_string(s.expertsPerDispatch) + "/dispatch, prefetch " + scopeName);
    // Limits the MLX buffer cache to 256 MiB and starts it empty, so that the cache figures in the
    // records are bounded and do not include earlier work.
    tensor::set_cache_limit(268435456);
    tensor::clear_cache();
    context.report({"opening", std::nullopt, "checkpoint", std::nullopt, 0, std::nullopt, std::nullopt});

    const std::shared_ptr<QwenCheckpoint> checkpoint = QwenCheckpoint::open(modelFolder.string());
    // Shared by the warm-up model and every measured model, so the resident weights are set up
    // once and not again for each prompt.
    const auto weights = std::make_shared<QwenResidentWeights>(checkpoint);
    const QwenMoEConfig config = checkpoint->config();
    context.log("config: " + std::to_string(config.numHiddenLayers) + " layers, " + std::to_string(config.numExperts) +
                " experts top-" + std::to_string(config.numExpertsPerToken) + ", hidden " +
                std::to_string(config.hiddenSize));
    const QwenExpertContainers containers = QwenExpertContainers::load(containerFolder.string());
    context.log("containers: " + std::to_string(containers.entries().size()) + " entries opened");
    const std::uint64_t residentBytes = weights->residentNonExpertBytes();
    context.log("resident non-expert weights: " + size(residentBytes));

    std::vector<PromptRun> runs;
    bool warmedUp = false;
    // Zero or negative repetitions still run every prompt once.
    const std::int64_t repetitions = std::max<std::int64_t>(1, s.repetitions);
    for (std::int64_t repetition = 0; repetition < repetitions; ++repetition) {
        for (const Prompt& prompt : s.prompts) {
            context.checkCancellation();
            // Runs once, with the first prompt, so that first-use costs do not fall on a measured
            // run. Its backend is shut down at the end of this block, before the measured one is
            // created. With no prompts there is no warm-up.
            if (!warmedUp) {
                context.log("warm-up: 2 tokens, not measured");
                context.report({"warm-up", std::nullopt, "2 tokens", std::nullopt, 0, std::nullopt, std::nullopt});
                BackendShutdown warmUp{
                    std::make_shared<QwenStreamedExpertBackend>(containers, config, backendConfiguration())};
                QwenMoEModel warmUpModel(weights, warmUp.backend);
                (void)warmUpModel.greedyTokens(prompt.ids, 2);
                tensor::clear_cache();
            }
            // A new backend for each prompt and repetition keeps experts loaded by one run from
            // speeding up the next, and lets the byte count below start from 0.
            BackendShutdown holder{
                std::make_shared<QwenStreamedExpertBackend>(containers, config, backendConfiguration())};
            QwenStreamedExpertBackend& backend = *holder.backend;
            QwenMoEModel model(weights, holder.backend);
            context.log("[rep " + std::to_string(repetition + 1) + "] " + prompt.name + " (" + prompt.kind +
                        "): " + prompt.text);

            // Gives the peak a real starting value, so a decode that produces no pass still
            // reports one.
            HarnessTelemetry peak = HarnessTelemetry::sample(s.declaredBudgetBytes);
            std::uint64_t previousBytes = 0;
            std::vector<StepRecord> steps;
            // Links the two observers: the logits observer stores here and the step observer reads
            // it. A record therefore gets the margin of its own pass only if the logits of that
            // pass were observed before its step.
            std::optional<QwenDecodeRecords::LogitMargin> margin;
            std::optional<std::int64_t> firstToken;
            QwenMoEModel::LogitsObserver marginObserver;
            // Left empty unless margins are wanted, because each call copies the logits out into a
            // float vector and scans them all.
            if (s.captureMargins) {
                marginObserver = [&](const tensor::array& logits) {
                    margin = QwenDecodeRecords::logitMargin(arrayFloats(logits));
                };
            }
            // Captures the locals by reference, so it may be called only while this loop body is
            // running, as it is during the decode below.
            const auto stepObserver = [&](const QwenMoEModel::DecodeStep& step) {
                context.checkCancellation();
                if (step.index == 0) firstToken = step.tokenId;
                const HarnessTelemetry sample = HarnessTelemetry::sample(s.declaredBudgetBytes);
                // Keeps the whole sample with the largest peak, not just the number, so the
                // reported peak carries the thermal state and free memory of the same moment.
                if (peak.peakFootprintBytes < sample.peakFootprintBytes) peak = sample;
                const std::uint64_t requested = backend.bytesRequested();
                // The backend counts bytes in total, so each pass gets the difference. Totals of
                // 900 after pass 0 and 1500 after pass 1 give the second record 600.
                const std::uint64_t passBytes = requested - previousBytes;
                previousBytes = requested;
                const ReadPipelineCounters reads = backend.readCounters();
                StepRecord record;
                record.index = step.index;
                record.tokenId = step.tokenId;
                record.inputTokens = step.inputTokens;
                record.seconds = step.seconds;
                record.bytesRequested = passBytes;
                record.footprintBytes = sample.footprintBytes;
                record.availableBytes = sample.availableBytes;
                record.thermalState = sample.thermalState;
                record.kvCacheBytes = static_cast<std::int64_t>(model.kvCacheBytes());
                record.mlxActiveBytes = static_cast<std::int64_t>(tensor::get_active_memory());
                record.mlxCacheBytes = static_cast<std::int64_t>(tensor::get_cache_memory());
                record.mlxPeakBytes = static_cast<std::int64_t>(tensor::get_peak_memory());
                record.poolInUseBytes = reads.heldBytes;
                if (s.captureMargins && margin) {
                    record.logitMarginULPs = margin->marginULPs;
                    record.top1Id = margin->top1;
                    record.top2Id = margin->top2;
                }
                // Stored before the rate is worked out, so that the current pass is part of it.
                steps.push_back(record);
                std::optional<double> rate;
                // Pass 0 processes the prompt and is left out of the rate, so none exists until
                // the second record. Passes of 4.0, 0.5 and 0.5 seconds give 2 / 1.0 = 2 tokens
                // per second.
                if (steps.size() >= 2) {
                    double measured = 0;
                    for (std::size_t i = 1; i < steps.size(); ++i) measured += steps[i].seconds;
                    if (measured > 0) rate = static_cast<double>(steps.size() - 1) / measured;
                }
                ScenarioProgress progress;
                progress.phase = step.index == 0 ? "prefill" : "decode";
                // The index starts at 0, so pass 3 of 16 tokens shows 4/16 = 0.25. A token count
                // of 0 shows as complete instead of dividing by zero.
                progress.fraction =
                    s.tokens > 0 ? static_cast<double>(step.index + 1) / static_cast<double>(s.tokens) : 1.0;
                progress.detail = prompt.name + " " + std::to_string(step.index + 1) + "/" + std::to_string(s.tokens);
                progress.tokensPerSecond = rate;
                progress.bytesRead = requested;
                if (step.seconds > 0) progress.bytesPerSecond = static_cast<double>(passBytes) / step.seconds;
                progress.telemetry = sample;
                context.report(progress);
                // Logs every eighth pass and the last one: with 20 tokens these are indices 0, 8,
                // 16 and 19.
                if (step.index % 8 == 0 || step.index + 1 == s.tokens) {
                    const std::string rateText = rate ? formatText("%5.2f tok/s", *rate) : std::string("  prefill");
                    context.log(formatText("  step %3lld  %6.3f s  %s  footprint %s  thermal %s",
                                           static_cast<long long>(step.index), step.seconds, rateText.c_str(),
                                           size(sample.footprintBytes).c_str(), sample.thermalState.c_str()));
                }
            };
            const std::uint64_t decodeStart = MonotonicClock::nowNanoseconds();
            const std::vector<QwenMoEModel::DecodeStep> passes =
                model.decode(prompt.ids, s.tokens, marginObserver, stepObserver);
            // Wall time also contains the observers' own work, such as sampling and logging, since
            // they run inside the decode. The rates below use the step times instead.
            const double wallSeconds = MonotonicClock::secondsSince(decodeStart);

            PromptRun run;
            run.reads = backend.readCounters();
            run.errors = static_cast<std::int64_t>(run.reads.failed);
            std::vector<double> measuredSeconds;
            std::uint64_t measuredBytes = 0;
            // Starts at 1 for the same reason as the live rate: the prompt pass would distort the
            // figures per token.
            for (std::size_t i = 1; i < steps.size(); ++i) {
                measuredSeconds.push_back(steps[i].seconds);
                measuredBytes += steps[i].bytesRequested;
            }
            double secondsSum = 0;
            for (const double seconds : measuredSeconds) secondsSum += seconds;
            // Divides the count by the summed time and does not average single rates. Passes of 1
            // and 3 seconds give 2 / 4 = 0.5 tokens per second. Without a measured pass the rate
            // is 0.
            run.tokensPerSecond = secondsSum > 0 ? static_cast<double>(measuredSeconds.size()) / secondsSum : 0;
            run.medianStepSeconds = QwenDecodeRecords::medianSeconds(measuredSeconds);
            // Whole-number division that drops any remainder; the test for an empty list keeps it
            // from dividing by zero.
            run.bytesPerToken = measuredSeconds.empty() ? 0 : measuredBytes / measuredSeconds.size();
            std::string gate = "not gated";
            if (prompt.expectedFirstToken) {
                // Compares two optionals, so a run that produced no token differs from the
                // expected one and is reported with "none".
                gate = firstToken != prompt.expectedFirstToken
                           ? "FIRST TOKEN " + (firstToken ? std::to_string(*firstToken) : std::string("none")) +
                                 ", Mac had " + std::to_string(*prompt.expectedFirstToken)
                           : "first token " + std::to_string(*prompt.expectedFirstToken) + " as on the Mac";
            }
            // Needs the step records, so it has to come before they are moved into the run further
            // down.
            const QwenDecodeRecords::Growth growth = QwenDecodeRecords::measureGrowth(steps);
            const double budgetShare =
                s.declaredBudgetBytes == 0
                    ? 0
                    : 100.0 * static_cast<double>(peak.peakFootprintBytes) / static_cast<double>(s.declaredBudgetBytes);
            context.log(formatText("  %s: %.3f tok/s median-step %.3f s, %s/token, peak %s (%.0f%% of budget), %s",
                                   prompt.name.c_str(), run.tokensPerSecond, run.medianStepSeconds,
                                   size(run.bytesPerToken).c_str(), size(peak.peakFootprintBytes).c_str(), budgetShare,
                                   gate.c_str()));
            // The pipeline reports these sizes as signed numbers; negative ones are raised to 0 so
            // that the unsigned cast cannot turn them into huge values.
            context.log(
                "  reads: " + size(static_cast<std::uint64_t>(std::max<std::int64_t>(run.reads.peakHeldBytes, 0))) +
                " peak held of a " + size(static_cast<std::uint64_t>(std::max<std::int64_t>(run.reads.arenaBytes, 0))) +
                " arena, " + std::to_string(run.reads.peakInFlight) + " at most in flight (" + run.reads.engine +
                "), " + std::to_string(run.errors) + " errors");
            // The signs are always printed, because memory can shrink as well as grow. The terms
            // on the right add up to the footprint figure apart from rounding.
            context.log(formatText(
                "  growth/token: footprint %+.1f KiB = KV %+.1f + MLX active %+.1f + MLX cache %+.1f "
                "+ pool %+.1f, unexplained %+.1f KiB",
                growth.footprintPerToken / 1024, growth.kvPerToken / 1024, growth.mlxActivePerToken / 1024,
                growth.mlxCachePerToken / 1024, growth.poolPerToken / 1024, growth.unexplainedPerToken / 1024));
            if (s.captureMargins) {
                std::vector<double> margins;
                for (const StepRecord& step : steps) {
                    if (step.logitMarginULPs) margins.push_back(*step.logitMarginULPs);
                }
                // A decode without any margin would leave the list empty, and front and back must
                // not be called on that.
                if (!margins.empty()) {
                    std::sort(margins.begin(), margins.end());
                    // A margin of exactly 4.0 is not counted as below. The p50 printed next takes
                    // the upper of the two middle values for an even count, so of 1, 2, 5 and 9 it
                    // shows 5, where medianSeconds would average.
                    const auto below = std::count_if(margins.begin(), margins.end(), [](double m) { return m < 4.0; });
                    context.log(
                        formatText("  logit margins (bf16 ULPs): min %.2f  p50 %.2f  max %.2f  \u2014  %lld of %lld "
                                   "below the 4-ULP screen",
                                   margins.front(), margins[margins.size() / 2], margins.back(),
                                   static_cast<long long>(below), static_cast<long long>(margins.size())));
                }
            }
            // Exceeding the budget is only logged; the run is still kept and the next prompt
            // follows.
            if (peak.peakFootprintBytes > s.declaredBudgetBytes) {
                context.log("  BUDGET EXCEEDED: peak " + size(peak.peakFootprintBytes) + " over the declared " +
                            size(s.declaredBudgetBytes));
            }
            run.prompt = prompt.name;
            run.kind = prompt.kind;
            run.text = prompt.text;
            // Stored counting from 0, while the log and the result lines show it counting from 1.
            run.repetition = repetition;
            run.tokens = static_cast<std::int64_t>(passes.size());
            // The token ids come from the passes the decode returned, not from the records
            // gathered by the observer.
            for (const auto& pass : passes) run.tokenIds.push_back(pass.tokenId);
            run.firstTokenId = firstToken;
            run.expectedFirstTokenId = prompt.expectedFirstToken;
            run.wallSeconds = wallSeconds;
            // Covers every pass including the prompt's, so it is larger than bytesPerToken times
            // the measured passes whenever pass 0 read anything.
            run.totalBytesRequested = backend.bytesRequested();
            run.expertReads = backend.expertReads();
            run.acquireWaitSeconds = backend.acquireWaitSeconds();
            run.peak = peak;
            run.growth = growth;
            // Moved last, since the growth and the margins above still read the records.
            run.steps = std::move(steps);
            runs.push_back(std::move(run));
            warmedUp = true;
        }
    }

    ScenarioResult result;
    std::vector<double> rates;
    std::uint64_t largestPeak = 0;
    std::int64_t mismatches = 0;
    for (const PromptRun& run : runs) {
        rates.push_back(run.tokensPerSecond);
        largestPeak = std::max(largestPeak, run.peak.peakFootprintBytes);
        // Prompts without an expected token are never counted. A gated run that produced no token
        // counts as a mismatch.
        if (run.expectedFirstTokenId && run.expectedFirstTokenId != run.firstTokenId) ++mismatches;
        result.lines.push_back(formatText("%s rep%lld: %.3f tok/s, %s/token, peak %s", run.prompt.c_str(),
                                          static_cast<long long>(run.repetition + 1), run.tokensPerSecond,
                                          size(run.bytesPerToken).c_str(), size(run.peak.peakFootprintBytes).c_str()));
    }
    // Sorted so that the headline can give the slowest and the fastest run; without any runs both
    // show as 0.
    std::sort(rates.begin(), rates.end());
    result.headline = formatText("%.2f-%.2f tok/s, peak %s", rates.empty() ? 0.0 : rates.front(),
                                 rates.empty() ? 0.0 : rates.back(), size(largestPeak).c_str());
    if (mismatches > 0) result.headline += ", " + std::to_string(mismatches) + " TOKEN MISMATCH";

    QwenDecodeRecords::Payload payload;
    payload.revision = std::string(BuildInfo::gitRevision());
    // The environment is captured for the containers' folder, the one the experts are streamed
    // from, and not for the model folder.
    payload.environment = EnvironmentReport::capture(containerFolder.string());
    payload.modelDirectory = modelFolder.string();
    payload.containerDirectory = containerFolder.string();
    payload.declaredBudgetBytes = s.declaredBudgetBytes;
    payload.residentNonExpertBytes = static_cast<std::int64_t>(residentBytes);
    payload.tokensPerRun = s.tokens;
    payload.configuration = {{"cacheBudgetExperts", std::to_string(s.cacheBudgetExperts)},
                             {"expertsPerDispatch", std::to_string(s.expertsPerDispatch)},
                             {"prefetchScope", scopeName}};
    // The runs are given away only here, after the loop above has read them for the headline and
    // lines.
    payload.runs = std::move(runs);
    attachDocument(result, nlohmann::json(payload), id() + ".json", context.log);
    return result;
}

}  // namespace corvane
