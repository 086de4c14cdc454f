/*
 * Runs one K3 decode measurement end to end and turns it into a scenario result. Control goes from
 * settings through artifact translation, weight source, read pipeline and expert backend into a
 * model, which makes a prefill pass and at most one decode pass over a shared state. A per-layer
 * callback gathers memory, read and thermal samples as the passes run, and those samples later
 * feed the peak judgement. The prefill logits are then ranked, saved with a digest and compared
 * with a reference. Everything opened on the way is kept in one holder that releases it in a fixed
 * order, whether the run succeeds or throws.
 */
#include "scenarios/k3/K3DecodeScenario.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <regex>

#include "experts/coded/CodedRunRecorder.hpp"
#include "kimi-k3/admission/BundledK3FlagshipConfig.hpp"
#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "kimi-k3/source/K3ReadArenaPlan.hpp"
#include "kimi-k3/source/ReadAheadPairsLine.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/memory/MemoryDialSummary.hpp"
#include "scenarios/harness/FormatText.hpp"
#include "scenarios/k3/K3DecodeReport.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ThermalState.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tensor/memory/Allocator.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"

namespace corvane {

namespace fs = std::filesystem;

// The configuration is wrapped in a loader that is called only when a run needs it, while the
// reference logits value is obtained right here, when the services are built.
K3DecodeServices K3DecodeServices::standard() {
    return {[] { return bundledK3FlagshipConfig(); }, MacReferenceLogits::bundled()};
}

// One shared instance, built on first use; the language makes that initialisation thread-safe. Its
// artifact resolver throws, so the object can be asked for its settings and summary, but a run
// stops at its first step.
const K3DecodeScenario& K3DecodeScenario::flagship() {
    static const K3DecodeScenario value = [] {
        K3DecodeSettings settings;
        settings.resolveArtifact = []() -> fs::path { throw ScenarioError::notReady("defaults only"); };
        settings.promptTokenIds = {8448, 1997, 1924};
        settings.decodeSteps = 0;
        settings.declaredBudgetBytes = 5800000000ULL;
        return K3DecodeScenario(std::move(settings));
    }();
    return value;
}

std::string K3DecodeScenario::summary() const {
    // A run makes one decode pass however large the setting is, so the text counts 0 or 1. The
    // flagship defaults give "Prefill 3 ids + 0 decode steps".
    const int steps = settings_.decodeSteps > 0 ? 1 : 0;
    return "Prefill " + std::to_string(settings_.promptTokenIds.size()) + " ids + " + std::to_string(steps) +
           " decode step" + (steps == 0 ? "s" : "") + " over 93 layers. ~188 GB read, minutes per token.";
}

// Clears layer manifests an earlier translation left in the folder. The whole file name must
// match, so "layer12-manifest.json" goes and "layer12-manifest.json.bak" stays. A folder that
// cannot be opened yields no entries and nothing is removed.
void removeStaleLayerManifests(const fs::path& folder) {
    static const std::regex name("layer[0-9]+-manifest\\.json");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        if (!std::regex_match(file, name)) continue;
        // lstat looks at the entry itself, so a symlink is removed as a link and its target stays
        // untouched. A directory that happens to carry a manifest name is left alone.
        struct stat facts {};
        if (::lstat(entry.path().c_str(), &facts) != 0) continue;
        if (S_ISREG(facts.st_mode) || S_ISLNK(facts.st_mode)) fs::remove(entry.path());
    }
}

namespace {

// Clamps at zero before the cast; a negative value cast directly would wrap, -1 becoming
// 18446744073709551615.
std::uint64_t nonNegative(std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); }

std::string thermalName() { return std::string(ThermalState::currentName(CachedThermalZones::shared())); }

// What a run holds open, released in one order on every way out: the backend's reads dropped, the
// weight source and the read pipeline shut down, the coded decode resources shut down, the access
// bracket.
struct K3RunHoldings {
    std::function<void()> accessBracket;
    // Members are destroyed in reverse order of declaration, so the backend goes before the source
    // whose streams it was built from, and the source before the coding resources it was opened
    // with. Keep that order when adding a member.
    std::unique_ptr<CodedDecodeResources> coding;
    std::unique_ptr<ArtifactWeightSource> source;
    std::unique_ptr<FlagshipRoutedExpertBackend> backend;
    // Shared with the weight source, which gets the same pointer from the makePipeline callback.
    // The copy kept here lets tearDown shut the pipeline down even if opening the source fails
    // after the pipeline was made.
    std::shared_ptr<ReadPipeline> pipeline;
    bool tornDown = false;

    void tearDown() {
        if (tornDown) return;
        // Set before any work, so a tearDown that ends by throwing is not repeated when the
        // destructor calls it again.
        tornDown = true;
        std::exception_ptr first;
        // Each step runs even if an earlier one threw. The first exception is kept and rethrown at
        // the end; later ones are dropped.
        const auto step = [&](const std::function<void()>& work) {
            try {
                work();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        };
        if (backend) step([&] { backend->dropPrefetched(); });
        if (source) step([&] { source->shutdown(); });
        if (pipeline) step([&] { pipeline->shutdown("the scenario ended"); });
        if (coding) step([&] { coding->shutdown(); });
        if (accessBracket) step(accessBracket);
        if (first) std::rethrow_exception(first);
    }
    // Covers the ways out that never reach the explicit tearDown. Errors are swallowed because a
    // destructor that throws, above all while another exception unwinds the stack, would end the
    // process.
    ~K3RunHoldings() {
        try {
            tearDown();
        } catch (...) {}
    }
};

// Ranks the logits, largest first; equal logits keep ascending ids and NaN ranks below every number.
std::vector<std::int64_t> rankedIds(const std::vector<float>& logits) {
    std::vector<std::int64_t> ids(logits.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i);
    std::stable_sort(ids.begin(), ids.end(), [&](std::int64_t a, std::int64_t b) {
        const float x = logits[static_cast<std::size_t>(a)];
        const float y = logits[static_cast<std::size_t>(b)];
        // NaN compares false with everything, so a bare x > y would make it equal to every number
        // and break the consistent ordering the sort requires. With these two tests, logits {1,
        // NaN, 3, 3} rank as ids 2, 3, 0, 1.
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return x > y;
    });
    return ids;
}

// Writes each float as its four bytes, lowest first, whatever the byte order of the host: 1.0f has
// the bits 0x3F800000 and becomes 00 00 80 3F. The digest and the saved file therefore depend on
// the values alone.
std::string logitsBytes(const std::vector<float>& logits) {
    std::string bytes;
    bytes.reserve(logits.size() * 4);
    for (const float value : logits) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
    }
    return bytes;
}

}  // namespace

ScenarioResult K3DecodeScenario::run(const ScenarioContext& context) {
    const K3DecodeSettings& s = settings_;
    // Resolved before the holder exists: if this throws, the access bracket is not called. From
    // the next two lines on, it is called on every way out.
    const fs::path artifact = s.resolveArtifact();
    K3RunHoldings holdings;
    holdings.accessBracket = s.accessBracket;
    // The clock starts before translation and opening, so the wall time and the average read rate
    // include that set-up work.
    const std::uint64_t runStart = MonotonicClock::nowNanoseconds();
    std::vector<K3DecodeReport::ThermalSample> thermalTrail;
    const std::string artifactPath = artifact.string();

    context.log("artifact: " + artifactPath);
    context.log("budget: " + ByteSize::format(s.declaredBudgetBytes) + " declared, MLX cache " +
                ByteSize::format(nonNegative(s.mlxCacheLimitBytes)) + ", lm_head chunk " +
                std::to_string(s.logitChunkRows) + " rows");
    std::error_code directoryError;
    // The error_code overload reports a path that cannot be examined as false instead of throwing,
    // so a missing drive ends in the "not ready" message below.
    if (!fs::is_directory(artifact, directoryError)) {
        throw ScenarioError::notReady(artifactPath + " is not a directory \u2014 is the drive mounted and powered?");
    }
    tensor::set_cache_limit(static_cast<std::size_t>(nonNegative(s.mlxCacheLimitBytes)));
    tensor::clear_cache();

    const TinyK3Config config = services_.loadConfig();
    // Checked early, before the long passes, because the gap computed afterwards reads ranks 0 and
    // 1.
    if (config.vocabSize < 2) {
        throw ScenarioError::failed("the configuration declares a vocabulary of " + std::to_string(config.vocabSize) +
                                    " entries; ranking the logits for a top-1/top-2 gap needs at least 2");
    }
    context.log("config: " + std::to_string(config.numHiddenLayers) + " layers, " + std::to_string(config.numExperts) +
                " experts top-" + std::to_string(config.numExpertsPerToken) + ", hidden " +
                std::to_string(config.hiddenSize));

    const fs::path translated = s.translationDirectory.value_or(context.workingDirectory / "k3-translated");
    fs::create_directories(translated);
    // Old manifests have to go before the validation below is given this folder, otherwise layers
    // from an earlier translation could remain beside the current ones.
    removeStaleLayerManifests(translated);
    context.report({"translating", std::nullopt, "93 manifests", std::nullopt, 0, std::nullopt, std::nullopt});
    const PublishedArtifactLayout::Report translation = PublishedArtifactLayout::validate(
        artifactPath, translated.string(), config, PublishedArtifactLayout::BlobReference::absolutePath, std::nullopt);

    std::uint64_t codingStagingBytes = 0;
    CodedStagingBudget staging;
    // For an uncoded container the staging size stays 0 and holdings.coding stays null, which in
    // turn means no decode resources for the source and no coded-run recorder.
    if (translation.coded) {
        const auto& policy = K3ProductMemoryBudget::currentPolicy();
        staging = policy.codingStaging;
        codingStagingBytes = policy.codingStagingBytes();
        holdings.coding = std::make_unique<CodedDecodeResources>(staging, QoSClass::userInitiated);
    }
    const fs::path globals = artifact / "global";

    ArtifactWeightSource::Configuration sourceConfiguration;
    // A pin plan supplies the whole source configuration, checked against the read-ahead depth.
    // Without one, the budget is set only when read-ahead is on, while the reserve is always set.
    if (s.pinPlan) {
        sourceConfiguration = ArtifactWeightSource::checkMemoryPlan(*s.pinPlan, s.deterministicReadAhead);
    } else {
        sourceConfiguration.deterministicReadAhead = s.deterministicReadAhead;
        if (s.deterministicReadAhead > 0) sourceConfiguration.budgetBytes = s.declaredBudgetBytes;
        // The addition is checked because a wrapped sum would turn a huge reserve into a tiny one;
        // on overflow the run fails here instead.
        const auto reserve = checkedAdd(codingStagingBytes, s.readAheadReserveBytes);
        if (!reserve) throw ScenarioError::failed("the coding staging and read-ahead reserve exceed UInt64.max");
        sourceConfiguration.reserveBytes = *reserve;
    }
    ArtifactWeightSource::Opening opening;
    opening.layersDirectory = translated.string();
    opening.globalsDirectory = globals.string();
    opening.config = config;
    opening.configuration = sourceConfiguration;
    // A borrowed pointer, null for an uncoded container; the holder keeps ownership, so the
    // resources must outlive the source.
    opening.decodeResources = holdings.coding.get();
    // One read pipeline for the run's weights, priced as the runner prices it.
    std::optional<K3ReadArenaPlan> readArena;
    // The pipeline can be sized only once the layer streams are known, hence a callback. It also
    // fills readArena, which the log line and the report read later, so the callback must have run
    // by the time the source is open. The captures are references to locals of this method.
    opening.makePipeline = [&](const std::vector<FlagshipLayerStreams>& streams) {
        readArena = K3ReadArenaPlan::of(streams, s.granularity, config.numExpertsPerToken);
        holdings.pipeline = std::make_shared<ReadPipeline>(readArena->pipelineConfiguration(s.queueDepth, false));
        return holdings.pipeline;
    };
    holdings.source = ArtifactWeightSource::open(std::move(opening));
    ArtifactWeightSource& source = *holdings.source;
    std::unique_ptr<CodedRunRecorder> recorder;
    if (holdings.coding) recorder = std::make_unique<CodedRunRecorder>(*holdings.coding);

    context.log("translated: " + std::to_string(translation.layers) + " layers (" +
                std::to_string(translation.denseLayers) + " dense, " + std::to_string(translation.moeLayers) +
                " MoE), " + std::to_string(translation.experts) + " experts, " + std::to_string(translation.symlinks) +
                " symlinks, " + ByteSize::format(nonNegative(translation.manifestBytes)) + " JSON");
    if (translation.coded) {
        context.log("coded container: " + std::string(CodedRegionFormat::codecName) + ", decoder libzstd " +
                    libzstdVersionString() + ", staging " + ByteSize::format(codingStagingBytes) + " (" +
                    std::to_string(staging.deterministicReads) + " deterministic and " +
                    std::to_string(staging.expertReads) + " expert reads, " + std::to_string(staging.decodeWorkers) +
                    " decode workers)");
    }
    context.report({"opening", std::nullopt, "93 layer streams", std::nullopt, 0, std::nullopt, std::nullopt});
    context.checkCancellation();
    if (s.pinPlan) {
        context.log("memory dial: " + MemoryDialSummary(*s.pinPlan).headline + ", " +
                    std::to_string(s.pinPlan->pinnedBytes) + " B pinned of " + std::to_string(s.pinPlan->budgetBytes) +
                    " B declared");
    }
    if (s.deterministicReadAhead > 0) {
        context.log(readAheadPairsLine(s.deterministicReadAhead, s.readAheadReserveBytes, source.readAheadSchedule()));
    }

    FlagshipRoutedExpertBackend::Configuration backendConfiguration;
    backendConfiguration.granularity = s.granularity;
    backendConfiguration.readAhead = s.readAhead;
    backendConfiguration.prefetchExpertReads = s.prefetchExpertReads;
    // Zero or a negative setting becomes 1, so a dispatch is never configured with no experts.
    backendConfiguration.expertsPerDispatch = std::max<std::int64_t>(1, s.expertsPerDispatch);
    holdings.backend = std::make_unique<FlagshipRoutedExpertBackend>(source.streams(), backendConfiguration,
                                                                     source.pipeline(), source.readOrder());
    FlagshipRoutedExpertBackend& backend = *holdings.backend;
    const std::string granularityName = s.granularity == ExpertFetchGranularity::perTile ? "perTile" : "perExpert";
    context.log("read arena: " + ByteSize::format(readArena->arenaBytes()) + " (granularity " + granularityName +
                ", readAhead " + std::to_string(s.readAhead) + ", " + std::to_string(s.expertsPerDispatch) +
                "/dispatch, " + (s.prefetchExpertReads ? "prefetching" : "on demand") + ")");

    // Built on the source and backend and declared after the holder, so during unwinding the model
    // is destroyed before either of them.
    K3Model model(config, source, backend);
    model.logitChunkRows = s.logitChunkRows;
    model.captureDiagnosticTensors = false;
    std::vector<K3DecodeReport::LayerSample> samples;
    const std::int64_t layerCount = config.numHiddenLayers;
    // Room for one sample per layer and pass: 93 layers with a decode step reserve 186 entries.
    samples.reserve(static_cast<std::size_t>(std::max<std::int64_t>(layerCount, 0)) * (s.decodeSteps > 0 ? 2 : 1));
    // The callback captures these two by reference. Changing them between the passes is what
    // labels the later samples, thermal entries and progress as decode.
    std::int64_t pass = 0;
    std::string phaseName = "prefill";
    // The starting state, at second 0 and with layer -1 to mark that no layer has completed yet.
    // Later entries are compared with it.
    thermalTrail.push_back({thermalName(), 0, 0, -1});
    // Called by the model as layers complete, so cancellation is noticed between layers and not
    // just between passes. It captures locals by reference and must not be called once they are
    // moved from or gone.
    model.onLayerCompleted = [&](std::int64_t layer, double seconds) {
        context.checkCancellation();
        const HarnessTelemetry sample = HarnessTelemetry::sample(s.declaredBudgetBytes);
        K3DecodeReport::LayerSample record;
        record.pass = pass;
        record.layer = layer;
        record.seconds = seconds;
        record.deterministicBytesRead = source.deterministicBytesRead();
        record.expertBytesRequested = backend.expertBytesRequested();
        record.footprintBytes = sample.footprintBytes;
        record.availableBytes = sample.availableBytes;
        record.mlxActiveBytes = static_cast<std::int64_t>(tensor::get_active_memory());
        record.mlxCacheBytes = static_cast<std::int64_t>(tensor::get_cache_memory());
        record.thermalState = sample.thermalState;
        record.prefetch = std::string(rawValue(source.lastLayerOutcome()));
        record.prefetchWaitSeconds = source.lastLayerWaitSeconds();
        samples.push_back(record);
        const double sinceStart = MonotonicClock::secondsSince(runStart);
        // Only changes are recorded, so a run that stays in one state has a single entry. A change
        // that comes and goes within one layer is not seen, as the state is sampled at layer ends.
        if (thermalTrail.empty() || thermalTrail.back().state != sample.thermalState) {
            thermalTrail.push_back({sample.thermalState, sinceStart, pass, layer});
            context.log("thermal -> " + sample.thermalState + " at " + phaseName + " layer " + std::to_string(layer));
        }
        // Both counts are totals over the run so far, not for this layer, so the rate below is an
        // average since the start of the run.
        const std::uint64_t bytes = record.deterministicBytesRead + record.expertBytesRequested;
        ScenarioProgress progress;
        progress.phase = phaseName;
        // Layer numbers start at 0, so the last of 93 layers gives 93/93 = 1. The fraction starts
        // again for the decode pass.
        progress.fraction = layerCount > 0 ? static_cast<double>(layer + 1) / static_cast<double>(layerCount) : 1.0;
        progress.detail = "layer " + std::to_string(layer + 1) + "/" + std::to_string(layerCount) + " \u2014 " +
                          formatText("%.2f s", seconds);
        progress.bytesRead = bytes;
        if (sinceStart > 0) progress.bytesPerSecond = static_cast<double>(bytes) / sinceStart;
        progress.telemetry = sample;
        context.report(progress);
    };

    // Both passes use this one state. The prefill leaves its context here, which is why the decode
    // pass can feed a single token instead of the whole prompt.
    TinyK3State state;
    std::vector<double> passSeconds;
    std::vector<std::int64_t> generated;
    std::optional<TinyK3Capture> prefill;
    {
        const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
        if (recorder) recorder->beginPass();
        TinyK3Capture capture = model.forward(s.promptTokenIds, state);
        const double seconds = MonotonicClock::secondsSince(t0);
        passSeconds.push_back(seconds);
        if (recorder) recorder->endPass(0, seconds);
        generated.push_back(capture.greedyTokenId);
        context.log("prefill: token " + std::to_string(capture.greedyTokenId) + " in " + formatText("%.1f s", seconds));
        // Moved out last, after the token has been read, and kept because the ranking, the saved
        // logits and the reference comparison all use the prefill pass.
        prefill = std::move(capture);
    }
    if (s.decodeSteps > 0) {
        context.checkCancellation();
        // Both labels must change before the forward call, since the callback reads them while
        // that call runs.
        pass = 1;
        phaseName = "decode " + std::to_string(pass);
        const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
        if (recorder) recorder->beginPass();
        // Feeds back the token the prefill chose. From this pass the report takes the new token
        // and its time; its logits are not ranked or saved.
        const TinyK3Capture capture = model.forward({generated.back()}, state);
        const double seconds = MonotonicClock::secondsSince(t0);
        passSeconds.push_back(seconds);
        if (recorder) recorder->endPass(1, seconds);
        generated.push_back(capture.greedyTokenId);
        context.log("decode " + std::to_string(pass) + ": token " + std::to_string(capture.greedyTokenId) + " in " +
                    formatText("%.1f s", seconds));
    }
    // Detaches the callback before the samples it appends to are moved into the report.
    model.onLayerCompleted = nullptr;

    K3DecodeReport::Values v;
    // Taken before the ranking, hashing, file writing and comparison, so the reported wall time
    // leaves them out.
    v.wallSeconds = MonotonicClock::secondsSince(runStart);
    const std::vector<float>& logits = prefill->logits;
    // The size must match before ranking: together with the earlier minimum of 2 it guarantees
    // that ranks 0 and 1 exist.
    if (static_cast<std::int64_t>(logits.size()) != config.vocabSize) {
        throw ScenarioError::failed(std::to_string(logits.size()) + " logits, config declares " +
                                    std::to_string(config.vocabSize));
    }
    for (const float value : logits) v.nonFiniteLogits += std::isfinite(value) ? 0 : 1;
    const std::vector<std::int64_t> ranked = rankedIds(logits);
    for (std::size_t i = 0; i < std::min<std::size_t>(8, ranked.size()); ++i) {
        v.top8.push_back({ranked[i], static_cast<double>(logits[static_cast<std::size_t>(ranked[i])])});
    }
    // Subtracted in float and widened afterwards, so the gap carries float rounding: 12.5 and
    // 12.25 give 0.25. If either of the top two is NaN, or both are the same infinity, the gap is
    // NaN.
    const float gap = logits[static_cast<std::size_t>(ranked[0])] - logits[static_cast<std::size_t>(ranked[1])];
    v.top1Top2Gap = static_cast<double>(gap);

    const std::string bytes = logitsBytes(logits);
    // Digest and file are made from the same byte string, so the reported hash can be checked
    // directly against the saved file.
    const auto digest = SHA256::digest(std::string_view(bytes));
    v.logitsSHA256 = hexString(std::span<const std::uint8_t>(digest));
    v.logitsFile = "k3-logits-" + resultFileStamp() + ".bin";
    writeFileAtomically((context.workingDirectory / v.logitsFile).string(), std::string_view(bytes));
    context.log("logits: " + v.logitsFile + ", sha256 " + v.logitsSHA256);

    // The comparison is optional: a reference that cannot be loaded or compared is logged and the
    // run still gives a result. If loading worked and comparing failed, the reference's greedy id
    // and gap remain in the report without a comparison.
    try {
        const MacReferenceLogits::Reference reference = MacReferenceLogits::load(services_.reference);
        v.macGreedyTokenId = reference.greedyTokenId;
        v.macTop1Top2Gap = reference.top1Top2Gap;
        v.macComparison =
            MacReferenceLogits::compare(logits, reference, prefill->greedyTokenId, config.hiddenSize, v.top1Top2Gap);
        const auto& c = *v.macComparison;
        context.log(formatText("vs Mac: relative %.3e, tolerance %.3e, margin %.2fx, %lld of %lld elements differ",
                               c.relative, c.tolerance, c.margin, static_cast<long long>(c.differingElements),
                               static_cast<long long>(c.elements)));
    } catch (const std::exception& error) {
        v.macComparison.reset();
        context.log(std::string("vs Mac: comparison unavailable \u2014 ") + error.what());
    }

    v.telemetry = HarnessTelemetry::sample(s.declaredBudgetBytes);
    // Needs the layer samples, so it has to come before they are moved into the report further
    // down.
    const K3DecodeReport::PeakJudgement peak = K3DecodeReport::judgePeak(
        v.telemetry.peakFootprintBytes, samples, v.telemetry.footprintBytes, s.declaredBudgetBytes);
    v.peakFootprintBytes = peak.peakFootprintBytes;
    v.budgetRespected = peak.budgetRespected;

    v.revision = std::string(BuildInfo::gitRevision());
    v.environment = EnvironmentReport::capture(artifactPath);
    v.artifactDirectory = artifactPath;
    v.translatedDirectory = translated.string();
    v.promptTokenIds = s.promptTokenIds;
    // The prefill's choice, so it is the first entry of the generated ids, not the last one when a
    // decode pass ran.
    v.greedyTokenId = prefill->greedyTokenId;
    v.generatedTokenIds = generated;
    v.minimumRelativeRoutingMargin = prefill->minimumRelativeRoutingMargin;
    v.routerRelativeMargins = prefill->routerRelativeMargins;
    v.passSeconds = passSeconds;
    v.layerSeconds = model.lastLayerSeconds;
    v.layerReclaimSeconds = model.lastLayerReclaimSeconds;
    v.layerAttentionBarrierSeconds = model.lastLayerAttentionBarrierSeconds;
    v.deterministicBytesRead = source.deterministicBytesRead();
    v.expertBytesRequested = backend.expertBytesRequested();
    v.expertReadCount = backend.expertReadCount();
    v.gatherCount = backend.gatherCount();
    v.expertPoolBudgetBytes = static_cast<std::int64_t>(readArena->arenaBytes());
    v.mlxPeakBytes = static_cast<std::int64_t>(tensor::get_peak_memory());
    v.deterministicReadAhead = source.readAheadMetrics();
    // Without pinned-tier metrics the report gets a default-constructed value, so this field is
    // present in either case.
    v.pinnedTier = source.pinnedTierMetrics().value_or(PinnedTierMetrics{});
    v.pinPlan = s.pinPlan;
    v.expertPhase = backend.phaseMetrics();
    v.readAheadSkippedLayers = skippedReadAheadLayers(source.readAheadSchedule());
    v.declaredBudgetBytes = s.declaredBudgetBytes;
    v.thermalTrail = thermalTrail;
    // Settings are stored as text. The pool slot count comes from the expert phase metrics, so
    // those must be assigned before this map is built.
    v.configuration = {{"granularity", granularityName},
                       {"readAhead", std::to_string(s.readAhead)},
                       {"prefetchExpertReads", s.prefetchExpertReads ? "true" : "false"},
                       {"expertPoolSlots", std::to_string(v.expertPhase.poolSlotCount)},
                       {"expertsPerDispatch", std::to_string(s.expertsPerDispatch)},
                       {"queueDepth", std::to_string(s.queueDepth)},
                       {"mlxCacheLimitBytes", std::to_string(s.mlxCacheLimitBytes)},
                       {"logitChunkRows", std::to_string(s.logitChunkRows)},
                       {"blobReference", "absolutePath"},
                       {"deterministicReadAhead", std::to_string(s.deterministicReadAhead)},
                       {"readAheadReserveBytes", std::to_string(s.readAheadReserveBytes)},
                       {"codingStagingBytes", std::to_string(codingStagingBytes)}};
    v.translation = {translation.layers,  translation.denseLayers, translation.moeLayers,
                     translation.experts, translation.symlinks,    translation.manifestBytes};
    v.layers = std::move(samples);
    v.containerCoded = translation.coded;
    // Left empty for an uncoded container, where no recorder was made.
    if (recorder) v.coding = recorder->record();
    v.deterministicReadAheadDepth = s.deterministicReadAhead;

    ScenarioResult result = K3DecodeReport::result(v, context.log);
    // Called explicitly, after all metrics are read and the result is built, so that a failure
    // while shutting down reaches the caller; the destructor would hide it. The destructor's later
    // call then does nothing.
    holdings.tearDown();
    return result;
}

}  // namespace corvane
