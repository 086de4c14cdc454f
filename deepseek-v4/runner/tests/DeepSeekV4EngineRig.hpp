// An engine over a scripted V4 workload with a settable footprint, its events collected as words.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"
#include "deepseek-v4/runner/tests/DeepSeekV4RunFakes.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "runners/testing/RunEventWords.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::testing {

inline bool writeVerifiedFolder(const std::string& location) {
    std::filesystem::create_directories(location + "/v4");
    std::ofstream(location + "/v4/index.json") << "{}";
    std::filesystem::create_directories(location + "/v4/layer00");
    std::ofstream(location + "/v4/layer00/weights.bin") << "weights";
    return true;
}

inline constexpr std::uint64_t budget = 4'000'000'000;

// What a run threw, as text: "" for nothing, "cancellation" for the platform's cancellation.
inline std::string errorText(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return "cancellation";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A run's engine over a scripted workload, with its events collected.
struct EngineRig {
    // A verified folder of one small file: the authority every fake workload holds.
    TemporaryFolder location{"corvane-v4-engine-"};
    bool folderWritten = writeVerifiedFolder(location.path());
    std::shared_ptr<FakeV4Counters> counters = std::make_shared<FakeV4Counters>();
    std::shared_ptr<DeepSeekV4RunCancellation> cancellation =
        std::make_shared<DeepSeekV4RunCancellation>(std::make_shared<DeepSeekV4BoundaryReclaimPolicy>());
    std::optional<AsyncStream<RunEvent>> events;
    std::shared_ptr<std::atomic<std::uint64_t>> footprint = std::make_shared<std::atomic<std::uint64_t>>(1'000);
    std::unique_ptr<DeepSeekV4RunEngine> engine;
    // Set by drain(): the terminal event's summary, or the error the stream ended with.
    std::optional<RunSummary> terminalSummary;
    std::string endError;

    // A stated-scale run unless `enforcing` (then product: a bounded plan, no pinned tier). With
    // `measuresProcess` the samples are this process's own and the peak reads the kernel's mark;
    // otherwise every sample is `footprint`.
    explicit EngineRig(FakeV4Script script, std::vector<std::int64_t> prompt = {1, 2, 3}, std::int64_t newTokens = 4,
                       std::uint64_t declared = budget, bool enforcing = false, bool measuresProcess = false) {
        RunRequest request;
        request.model = ModelID::deepseekV4Flash;
        request.artifact.root = "/models/v4";
        request.prompt = Prompt::tokenIDs(std::move(prompt));
        request.memoryBudgetBytes = declared;
        request.maximumNewTokens = newTokens;
        RunnerCapabilities capabilities(ModelID::deepseekV4Flash, ArtifactLayout::v4FlashUnitBundle, {}, 0, 1'048'576,
                                        std::nullopt, false, true, false, TokenEventGranularity::perPass);
        auto [stream, continuation] = AsyncStream<RunEvent>::make();
        events.emplace(std::move(stream));
        DeepSeekV4RunEngineSettings settings;
        settings.sampleTelemetry = testing_support::settableFootprintSampler(footprint);
        if (measuresProcess) settings.sampleTelemetry = HarnessTelemetry::sample;
        settings.currentThermalState = [] { return ThermalStateName::nominal; };
        settings.capturesEnvironment = false;
        if (!measuresProcess) settings.peakFiles = RunPeakMeter::samplesOnly();
        settings.logitsDump = nullptr;
        auto authority = testing_support::authorityOverTree(location.path(), {"v4"}, ModelID::deepseekV4Flash);
        auto factory = std::make_shared<FakeV4Factory>(std::move(script), counters, std::move(authority));
        engine = std::make_unique<DeepSeekV4RunEngine>(
            std::move(request), capabilities, DeepSeekV4EffectiveKnobs{}, enforcing, false, RunHandleID::random(),
            cancellation, std::move(factory), std::move(continuation), std::move(settings));
    }

    // Runs and tears down; returns the error the run threw, if any.
    std::exception_ptr runToEnd() {
        std::exception_ptr thrown;
        try {
            engine->run();
        } catch (...) {
            thrown = std::current_exception();
        }
        engine->teardown();
        return thrown;
    }

    // Every event so far, as short words: accepted, log, phase:<name>:<detail>, telemetry,
    // summary, token:<id>.
    std::vector<std::string> drain() {
        engine.reset();  // the engine's continuation is the last: the stream ends
        testing_support::RunEventWords seen =
            testing_support::drainRunEvents(*events, [](const std::string&) { return std::string("log"); });
        terminalSummary = std::move(seen.terminalSummary);
        if (seen.endError) {
            try {
                std::rethrow_exception(seen.endError);
            } catch (const std::exception& e) {
                endError = e.what();
            }
        }
        return seen.words;
    }
};

}  // namespace corvane::testing
