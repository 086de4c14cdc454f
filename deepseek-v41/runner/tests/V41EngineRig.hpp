// A V4.1 run engine over a scripted workload with a settable footprint, its events collected as
// short words, and the run carried to its terminal event as the decode thread does.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41RunEngine.hpp"
#include "deepseek-v41/runner/tests/V41RunFakes.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "runners/testing/RunEventWords.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::v41fakes {

inline bool writeVerifiedFolder(const std::string& location) {
    std::filesystem::create_directories(location + "/v41");
    std::ofstream(location + "/v41/index.json") << "{}";
    // A payload file: verified evidence needs one.
    std::filesystem::create_directories(location + "/v41/block00");
    std::ofstream(location + "/v41/block00/weights.bin") << "weights";
    return true;
}

inline constexpr std::uint64_t budget = 4'000'000'000;
inline constexpr std::uint64_t entryFootprint = 1'000'000;

struct EngineRig {
    TemporaryFolder location{"corvane-v41-engine-"};
    bool folderWritten = writeVerifiedFolder(location.path());
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::shared_ptr<StopReasonCancellation> cancellation = std::make_shared<StopReasonCancellation>();
    std::shared_ptr<std::atomic<std::uint64_t>> footprint =
        std::make_shared<std::atomic<std::uint64_t>>(entryFootprint);
    std::optional<AsyncStream<RunEvent>> events;
    std::unique_ptr<DeepSeekV41RunEngine> engine;
    std::optional<RunSummary> terminalSummary;
    std::exception_ptr endError;
    // The log lines in full, as drain() met them.
    std::vector<std::string> logs;

    // A stated-scale run whose pinned tier is priced by `price` (default: no census, nothing priced).
    explicit EngineRig(
        Script script, std::vector<std::int64_t> prompt = {1, 2, 3}, std::int64_t newTokens = 3,
        std::uint64_t declared = budget,
        std::function<DeepSeekV41PinnedTierPrice(const DeepSeekV41RunWorkload&, const DeepSeekV41PinnedTierRequest&)>
            price = {}) {
        RunRequest request;
        request.model = ModelID::deepseekV41Flash;
        request.artifact.root = location.path() + "/v41";
        request.prompt = Prompt::tokenIDs(std::move(prompt));
        request.memoryBudgetBytes = declared;
        request.maximumNewTokens = newTokens;
        RunnerCapabilities capabilities(ModelID::deepseekV41Flash, ArtifactLayout::v41FlashUnitBundle, {}, 0, 1'048'576,
                                        std::nullopt, false, true, false, TokenEventGranularity::perPass);
        auto [stream, continuation] = AsyncStream<RunEvent>::make();
        events.emplace(std::move(stream));
        const auto sampled = footprint;
        DeepSeekV41RunEngineSettings settings;
        settings.sampleTelemetry = testing_support::settableFootprintSampler(footprint);
        settings.currentThermalState = [] { return ThermalStateName::nominal; };
        settings.footprint = [] { return std::optional<std::uint64_t>(entryFootprint); };
        settings.capturesEnvironment = false;
        settings.pricePinnedTier =
            price ? price : [](const DeepSeekV41RunWorkload&, const DeepSeekV41PinnedTierRequest&) {
                DeepSeekV41PinnedTierPrice none;
                none.noCensus = true;
                return none;
            };
        auto check = cancellation;
        auto sentry = std::make_shared<RunBudgetSentry>(
            declared, [check] { check->throwIfStopped(); },
            [check](std::uint64_t peak) { check->cancelForOverBudget(peak); },
            [sampled] {
                const std::uint64_t now = sampled->load();
                return std::optional<RunBudgetSentry::Footprint>({now, now});
            });
        auto authority = testing_support::authorityOverTree(location.path(), {"v41"}, ModelID::deepseekV41Flash);
        auto factory = std::make_shared<Factory>(std::move(script), counters, std::move(authority));
        DeepSeekV41EffectiveKnobs knobs;
        knobs.mlxCacheLimitBytes = 2'000;
        engine = std::make_unique<DeepSeekV41RunEngine>(
            std::move(request), capabilities, knobs, false, false, nullptr, RunHandleID::random(), cancellation,
            std::move(factory), std::move(continuation), std::move(sentry), std::move(settings));
    }

    // Runs as the decode thread does (run, teardown, terminal event), then collects every event.
    std::vector<std::string> runToEnd() {
        engine->execute();
        return drain();
    }

    // Every event as a word: accepted, log:<first word after "V4.1 ">, phase:<name>:<detail>,
    // telemetry, summary, token:<id>, finished, cancelled.
    std::vector<std::string> drain() {
        engine.reset();
        testing_support::RunEventWords seen = testing_support::drainRunEvents(
            *events, [](const std::string& line) { return "log:" + line.substr(0, 16); });
        terminalSummary = std::move(seen.terminalSummary);
        endError = seen.endError;
        logs.insert(logs.end(), seen.logs.begin(), seen.logs.end());
        return seen.words;
    }
};

// The text of the error a stream ended with; empty when it ended normally.
inline std::string errorText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace corvane::v41fakes
