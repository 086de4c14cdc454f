// The V4.1 runner end to end over the generated unit artifact: admitted through the artifact
// workload's factory, run on its decode thread at a stated and at the product scale, its greedy
// ids against the float64 reference; the runner the registry builds refusing a generated release;
// a footprint past the budget in the middle of a decode pass; and nothing of a run left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deepseek-v41/reference/V41NetworkReference.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/V41RunnerDrive.hpp"
#include "deepseek-v41/runner/tests/WatchedV41Workload.hpp"
#include "experts/step/StepTokenText.hpp"

namespace corvane {
namespace {

using v41runnertest::AdmissionRig;
using v41runnertest::driveV41Run;
using v41runnertest::entriesIn;
using v41runnertest::treeBelow;
using v41runnertest::V41RunOutcome;

// The reference's greedy ids for `prompt`, up to and with the end-of-sentence id (2) when it comes.
std::vector<std::int64_t> endToEndReferenceIDs(const std::vector<std::int64_t>& prompt, std::int64_t newTokens) {
    const v41reference::V41NetworkReference reference(v41testing::goodArtifact(), {});
    const v41reference::V41GreedyRun expected = v41reference::runGreedy(reference, prompt, newTokens - 1);
    for (const double margin : expected.topMargins) {
        EXPECT_GT(margin, 2e-2) << "the generated weights make a reference choice a near-tie";
    }
    std::vector<std::int64_t> wanted;
    for (const std::int64_t id : expected.ids) {
        wanted.push_back(id);
        if (id == 2) break;
    }
    return wanted;
}

// The rig's request for a reply of `newTokens` to a prompt of `promptLength` spread ids; the prompt.
std::vector<std::int64_t> askForEndToEndReply(AdmissionRig& rig, std::int64_t promptLength, std::int64_t newTokens) {
    const std::vector<std::int64_t> prompt = v41runnertest::promptIDs(promptLength, rig.vocabularySize);
    rig.request.prompt = Prompt::tokenIDs(prompt);
    rig.request.maximumNewTokens = newTokens;
    rig.request.model = ModelID::deepseekV41Flash;
    return prompt;
}

std::unique_ptr<DeepSeekV41DecodeRunner> endToEndRunner(const AdmissionRig& rig, DeepSeekV41RunnerScale scale,
                                                        DeepSeekV41DecodeRunnerOptions options = {}) {
    options.engineSettings.capturesEnvironment = false;
    return std::make_unique<DeepSeekV41DecodeRunner>(
        scale, std::make_shared<DeepSeekV41ArtifactWorkloadFactory>(rig.factory), options);
}

TEST(V41RunnerEndToEnd, GreedyIDsEqualTheReferenceAndNothingIsLeftOpen) {
    constexpr std::int64_t newTokens = 5;
    AdmissionRig rig("runner-end-to-end");
    const std::vector<std::int64_t> prompt = askForEndToEndReply(rig, 9, newTokens);

    const std::size_t descriptorsBefore = entriesIn("/proc/self/fd");
    const V41RunOutcome run =
        driveV41Run(endToEndRunner(rig, DeepSeekV41RunnerScale::stated(3'410'000'000, 64)), rig.request);
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(run.summary.has_value());

    const std::vector<std::int64_t> wanted = endToEndReferenceIDs(prompt, newTokens);
    EXPECT_EQ(run.ids, wanted);
    EXPECT_EQ(run.summary->tokenIDs, wanted);
    ASSERT_TRUE(run.summary->resultJSON.has_value());
    ASSERT_FALSE(run.logs.empty());
    EXPECT_EQ(run.logs.back(), "read path: page cache");
    EXPECT_TRUE(run.summary->budgetRespected);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore) << "a descriptor of the run is still open";
    // Each decode pass ran on the one-token step, logged per pass and as the run's medians.
    const auto passLines = std::count_if(run.logs.begin(), run.logs.end(), [](const std::string& line) {
        return line.starts_with("decode token ") && line.find(": step: ") != std::string::npos;
    });
    EXPECT_EQ(passLines, newTokens - 1);
    std::optional<OneTokenStepFigures> step;
    for (const std::string& line : run.logs) {
        if (!step) step = parseOneTokenStepLine(line);
    }
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->passes, static_cast<std::size_t>(newTokens - 1));
    EXPECT_GT(step->medians.replays, 0u);
    EXPECT_NE(step->arena.find(" priced, "), std::string::npos) << step->arena;
}

// At the product scale the run is priced by the bounded product plan (for the policy's minimum
// budget) rather than a pinned tier, and still answers as the reference does.
TEST(V41RunnerEndToEnd, TheProductScaleRunsTheGeneratedArtifactToTheReferenceIDs) {
    constexpr std::int64_t newTokens = 5;
    AdmissionRig rig("runner-product");
    const std::vector<std::int64_t> prompt = askForEndToEndReply(rig, 9, newTokens);
    auto runner = endToEndRunner(rig, DeepSeekV41RunnerScale::product());
    rig.request.memoryBudgetBytes = runner->capabilities().minimumBudgetBytes;

    const V41RunOutcome run = driveV41Run(std::move(runner), rig.request);
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(run.summary.has_value());
    EXPECT_EQ(run.ids, endToEndReferenceIDs(prompt, newTokens));
    const nlohmann::json document = run.document();
    EXPECT_TRUE(document.contains("productMemoryPlan"));
    EXPECT_FALSE(document.contains("pinPlan"));
    EXPECT_EQ(std::count_if(run.logs.begin(), run.logs.end(),
                            [](const std::string& line) { return line.starts_with("V4.1 bounded memory plan: "); }),
              1);
}

// The runner the registry holds for "deepseek-v41-flash" knows only the built-in releases: a
// generated artifact is refused by start itself, with the release named, before any thread or
// file of a run exists.
TEST(V41RunnerEndToEnd, TheRegistrysProductRunnerRefusesAGeneratedReleaseBeforeReadingAnything) {
    AdmissionRig rig("runner-registry-product");
    (void)askForEndToEndReply(rig, 9, 3);
    DeepSeekV41DecodeRunner runner(DeepSeekV41RunnerScale::product());
    rig.request.memoryBudgetBytes = runner.capabilities().minimumBudgetBytes;
    const DeepSeekV41Release& generated = rig.factory.knownReleases.front();

    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    const std::set<std::string> tree = treeBelow(rig.location);
    try {
        (void)runner.start(rig.request);
        FAIL() << "the run started";
    } catch (const RunError& error) {
        EXPECT_EQ(std::string(error.what()),
                  v41runnertest::notReady("the container's weights, " + generated.sourceRepository + "@" +
                                          generated.sourceRevision + ", are not a known DeepSeek V4.1 release"));
    }
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
    EXPECT_EQ(treeBelow(rig.location), tree);
}

constexpr std::int64_t overBudgetPass = 2;
constexpr std::int64_t overBudgetBlock = 1;
constexpr std::uint64_t overBudgetEntryBytes = 1'000'000'000;

// The sentry's footprint probe reads 1 byte past the budget from the check that opens block
// `overBudgetBlock` of the second decode pass on: that check stops the run with budgetExceeded, no block
// of the pass is reported after it, and the run leaves no thread, descriptor or file behind.
TEST(V41RunnerEndToEnd, AFootprintPastTheBudgetInADecodePassStopsTheRunAtThatCheck) {
    AdmissionRig rig("runner-over-budget");
    (void)askForEndToEndReply(rig, 5, 5);
    const std::uint64_t budget = rig.request.memoryBudgetBytes;

    struct Probe {
        std::atomic<bool> over{false};
        std::atomic<int> readsOver{0};
    };
    const auto runOnce = [&](bool goesOver) {
        auto probe = std::make_shared<Probe>();
        DeepSeekV41DecodeRunnerOptions options;
        options.engineSettings.capturesEnvironment = false;
        options.engineSettings.footprint = [] { return std::optional<std::uint64_t>(overBudgetEntryBytes); };
        options.engineSettings.sampleTelemetry = [](std::uint64_t declared) {
            HarnessTelemetry sample;
            sample.footprintBytes = sample.peakFootprintBytes = overBudgetEntryBytes;
            sample.declaredBudgetBytes = declared;
            sample.thermalState = "nominal";
            return sample;
        };
        options.footprintProbe = [probe, budget] {
            std::uint64_t bytes = overBudgetEntryBytes;
            if (probe->over) {
                ++probe->readsOver;
                bytes = budget + 1;
            }
            return std::optional<RunBudgetSentry::Footprint>({bytes, bytes});
        };
        auto factory = std::make_shared<v41runnertest::WatchedV41WorkloadFactory>(rig.factory);
        factory->onDecodeProgress = [probe, goesOver](std::int64_t pass, std::int64_t completed, std::int64_t) {
            if (goesOver && pass == overBudgetPass && completed == overBudgetBlock) probe->over = true;
        };
        auto runner = std::make_unique<DeepSeekV41DecodeRunner>(DeepSeekV41RunnerScale::stated(3'410'000'000, 64),
                                                                factory, options);
        V41RunOutcome run = driveV41Run(std::move(runner), rig.request);
        return std::make_pair(std::move(run), probe->readsOver.load());
    };

    // A settling run: the same run within its budget (the tensor library's workers start here).
    const auto [settled, settledReadsOver] = runOnce(false);
    ASSERT_EQ(settled.error, "");
    ASSERT_GE(settled.ids.size(), 3u) << "the run ends before its second decode pass";
    const std::int64_t blocks =
        DeepSeekV41Config::fromData(v41testing::fileText(rig.request.artifact.root / "inference-config.json"),
                                    v41testing::fileText(rig.request.artifact.root / "config.json"))
            .numberOfLayers;
    ASSERT_GT(blocks, overBudgetBlock);

    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    const std::set<std::string> tree = treeBelow(rig.location);
    const auto [run, readsOver] = runOnce(true);

    ASSERT_TRUE(run.runError.has_value()) << run.error;
    EXPECT_EQ(run.runError->errorCase(), RunError::Case(RunError::BudgetExceeded{budget + 1, budget}));
    EXPECT_FALSE(run.summary.has_value()) << "a run that ends with an error carries no summary";
    EXPECT_EQ(readsOver, 1) << "the run went on checking past the first over-budget reading";
    // The prompt's token and the first decode pass's; none from the stopped pass.
    EXPECT_EQ(run.ids, std::vector<std::int64_t>(settled.ids.begin(), settled.ids.begin() + 2));
    ASSERT_FALSE(run.phases.empty());
    const RunPhase& last = run.phases.back();
    EXPECT_EQ(last.name, "decode token " + std::to_string(overBudgetPass + 1));
    EXPECT_EQ(last.detail, "block " + std::to_string(overBudgetBlock) + "/" + std::to_string(blocks));

    EXPECT_EQ(entriesIn("/proc/self/task"), threads) << "a thread of the run is still running";
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors) << "a descriptor of the run is still open";
    EXPECT_EQ(treeBelow(rig.location), tree) << "the run left a file or folder behind";
}

}  // namespace
}  // namespace corvane
