// Budget to plan to run over the generated unit artifact: the census holds, a budget below the
// working-set floor pins nothing, the first budget the plan names pins its first unit, and a budget
// above the floor by twice the model holds every weight, the Engram tables included. At each budget
// the bytes the read pipeline counted per decode pass are what the plan projected: exactly, less
// what rows sharing a page of a streamed Engram table save (never more than its page bound, never
// 2 % of the projection); the Engram tables held are those of the pinned Engram blocks, the
// reported figures are the counted ones, bytes per pass never rise with the budget, and the peak
// stays within it; the dial's census from the documents has the run's layer table. A workload that
// leaves a pin out (a block, an Engram table, an expert projection) is refused when it says so,
// and caught by the counters when it claims the pin.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/V41RunnerDrive.hpp"
#include "deepseek-v41/runner/tests/WatchedV41Workload.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

using v41runnertest::AdmissionRig;
using v41runnertest::driveV41Run;
using v41runnertest::PlantedPinFault;
using v41runnertest::V41RunOutcome;
using v41runnertest::WatchedV41WorkloadFactory;

constexpr std::int64_t tableNewTokens = 5;

struct PinnedRun {
    V41RunOutcome outcome;
    // Per decode pass, as the read pipeline counted them: dense-kind (blocks, head, embedding),
    // expert and Engram page reads, and the Engram pages alone.
    std::uint64_t countedPerPass = 0;
    std::uint64_t engramPerPass = 0;
    // Per decode pass, as the run reported them (its telemetry).
    std::uint64_t reportedPerPass = 0;
    // The Engram tables held when decoding began, and the page bound of those left streaming.
    std::set<std::int64_t> heldEngramTables;
    std::uint64_t streamedEngramBoundPerPass = 0;
    std::vector<std::int64_t> engramBlocks;
};

std::set<std::int64_t> pinnedBlocksOf(const std::optional<PinPlan>& plan) {
    std::set<std::int64_t> blocks;
    if (!plan) return blocks;
    for (const PinDecision& decision : plan->pinnedLayers) {
        if (const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>()) blocks.insert(layer->index);
    }
    return blocks;
}

struct PinnedRunRig {
    AdmissionRig rig{"pinned-table"};

    PinnedRunRig() {
        rig.request.prompt = Prompt::tokenIDs(v41runnertest::promptIDs(7, rig.vocabularySize));
        rig.request.maximumNewTokens = tableNewTokens;
        rig.request.model = ModelID::deepseekV41Flash;
        // A cache of its own, so that the floor does not move with the budget (the default cache is
        // a tenth of it).
        rig.request.knobs.mlxCacheLimitBytes = 64ll << 20;
    }

    PinnedRun run(std::uint64_t budget, const PlantedPinFault& fault = {}) {
        RunRequest request = rig.request;
        request.memoryBudgetBytes = budget;
        auto factory = std::make_shared<WatchedV41WorkloadFactory>(rig.factory);
        factory->fault = fault;
        std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>> blocks;
        std::optional<DeepSeekV41Config> configuration;
        factory->onAdmitted = [&](DeepSeekV41ArtifactWorkload& workload) {
            blocks = workload.artifact()->blocks();
            configuration = workload.artifact()->config();
        };
        DeepSeekV41DecodeRunnerOptions options;
        options.engineSettings.capturesEnvironment = false;
        auto runner = std::make_unique<DeepSeekV41DecodeRunner>(
            DeepSeekV41RunnerScale::stated(64ull << 20, tableNewTokens), factory, options);
        PinnedRun run{driveV41Run(std::move(runner), request), 0, 0, 0, {}, 0, {}};
        const auto& counters = *factory->counters;
        const auto passes = static_cast<std::uint64_t>(run.outcome.ids.size()) - 1;
        if (counters.atDecode && counters.atRelease && passes > 0) {
            const auto delta = [&](ReadKind kind) {
                return counters.atRelease->kind(kind).bytesLanded - counters.atDecode->kind(kind).bytesLanded;
            };
            run.countedPerPass = (delta(ReadKind::dense) + delta(ReadKind::expert) + delta(ReadKind::other)) / passes;
            run.engramPerPass = delta(ReadKind::other) / passes;
        }
        run.heldEngramTables = counters.engramTablesAtDecode;
        if (configuration) {
            run.engramBlocks = configuration->engramLayerIDs;
            const std::set<std::int64_t> pinned = pinnedBlocksOf(run.outcome.pinPlan);
            for (const std::int64_t block : configuration->engramLayerIDs) {
                if (pinned.contains(block)) continue;
                run.streamedEngramBoundPerPass += blocks[static_cast<std::size_t>(block)]->engramPageBytesPerToken(
                    configuration->engramHashHeadCount());
            }
        }
        if (run.outcome.summary && passes > 0) {
            const RunTelemetry& t = run.outcome.summary->finalTelemetry;
            if (t.prefillBytes && t.completedTokenBytes) {
                if (const auto d = t.completedTokenBytes->delta(*t.prefillBytes))
                    run.reportedPerPass = d->totalBytesRead / passes;
            }
        }
        return run;
    }
};

std::optional<std::uint64_t> floorNamedIn(const V41RunOutcome& run) {
    static const std::regex floorLine("below the working-set floor .* \\(([0-9]+) bytes\\)");
    for (const std::string& line : run.logs) {
        std::smatch match;
        if (std::regex_search(line, match, floorLine)) return std::stoull(match[1].str());
    }
    return std::nullopt;
}

std::string lineStarting(const V41RunOutcome& run, const std::string& prefix) {
    for (const std::string& line : run.logs) {
        if (line.starts_with(prefix)) return line;
    }
    return {};
}

TEST(V41PinnedRunTable, EachBudgetRunsItsPlanAndReadsWhatThePlanProjects) {
    PinnedRunRig table;
    // Below the floor: streamed whole, and the plan says why.
    const PinnedRun streamed = table.run(1ull << 30);
    ASSERT_EQ(streamed.outcome.error, "");
    ASSERT_FALSE(streamed.outcome.pinPlan);
    const std::optional<std::uint64_t> floor = floorNamedIn(streamed.outcome);
    ASSERT_TRUE(floor) << lineStarting(streamed.outcome, "V4.1 memory dial");
    EXPECT_GT(*floor, 1ull << 30) << "the floor holds the policy's fixed pinned-pass term";

    // At the floor the plan holds, pins nothing it cannot fit, and names the budget of its first pin.
    const PinnedRun atFloor = table.run(*floor);
    ASSERT_EQ(atFloor.outcome.error, "");
    ASSERT_TRUE(atFloor.outcome.pinPlan) << lineStarting(atFloor.outcome, "V4.1 memory dial") << " / "
                                         << lineStarting(streamed.outcome, "V4.1 memory dial");
    ASSERT_TRUE(atFloor.outcome.pinPlan->nextPinBudgetBytes);
    const std::uint64_t firstPin = *atFloor.outcome.pinPlan->nextPinBudgetBytes;
    // The dial's census from the documents has the layer table the run's census planned with.
    const auto documents = DeepSeekV41MemoryDialInputs::readArtifactFigures(table.rig.request.artifact);
    EXPECT_EQ(DeepSeekV4MemoryDial::Census(documents.layerReadBytes, documents.layerResidentBytes, documents.globals,
                                           documents.experts.expertBytesPerToken, documents.experts.parts)
                  .layerTableSHA256(),
              atFloor.outcome.pinPlan->layerTableSHA256);
    const std::uint64_t census = atFloor.outcome.pinPlan->projectedBytesPerTokenRead;

    struct Case {
        const char* name;
        std::uint64_t budget;
    };
    const std::vector<Case> cases{
        {"below the floor", *floor - 1},
        {"at the floor", *floor},
        {"one byte below the first pin", firstPin - 1},
        {"at the first pin", firstPin},
        {"the floor and twice the model", *floor + 2 * census + (64ull << 20)},
        {"6 GiB", 6ull << 30},
    };
    std::optional<std::uint64_t> previous;
    std::optional<std::uint64_t> beforeFirstPin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PinnedRun run = c.budget == *floor ? atFloor : table.run(c.budget);
        ASSERT_EQ(run.outcome.error, "");
        ASSERT_TRUE(run.outcome.summary);
        EXPECT_EQ(static_cast<std::int64_t>(run.outcome.ids.size()), tableNewTokens);
        const std::uint64_t planned = run.outcome.pinPlan ? run.outcome.pinPlan->inlineBytesPerToken : census;
        // Everything but the Engram pages is read exactly as planned; rows of a streamed table that
        // share a page read less than its bound, and the tables of pinned blocks are not read.
        EXPECT_EQ(run.countedPerPass - run.engramPerPass, planned - run.streamedEngramBoundPerPass)
            << "counted per decode pass against the plan's projection";
        EXPECT_LE(run.engramPerPass, run.streamedEngramBoundPerPass);
        EXPECT_LE(static_cast<double>(planned - run.countedPerPass), 0.02 * static_cast<double>(planned))
            << "the plan's projection against the counted " << run.countedPerPass;
        EXPECT_EQ(run.reportedPerPass, run.countedPerPass) << "the run reports what it read";
        std::set<std::int64_t> pinnedEngramBlocks;
        for (const std::int64_t block : pinnedBlocksOf(run.outcome.pinPlan)) {
            if (std::ranges::find(run.engramBlocks, block) != run.engramBlocks.end()) pinnedEngramBlocks.insert(block);
        }
        EXPECT_EQ(run.heldEngramTables, pinnedEngramBlocks) << "the Engram tables of the pinned Engram blocks";
        const std::string tablesWords =
            " (with the Engram tables of " + std::to_string(pinnedEngramBlocks.size()) + " blocks)";
        EXPECT_EQ(lineStarting(run.outcome, "V4.1 memory dial: ").find(tablesWords) != std::string::npos,
                  !pinnedEngramBlocks.empty())
            << lineStarting(run.outcome, "V4.1 memory dial: ");
        ASSERT_FALSE(run.engramBlocks.empty()) << "the generated model has Engram blocks";
        if (pinnedEngramBlocks.size() == run.engramBlocks.size()) {
            EXPECT_EQ(run.engramPerPass, 0u) << "held tables are served from memory";
        }
        if (run.outcome.pinPlan) {
            const std::string dial = lineStarting(run.outcome, "V4.1 memory dial: ");
            EXPECT_NE(dial.find(formatByteCount(run.outcome.pinPlan->inlineBytesPerToken) + " read per later pass"),
                      std::string::npos)
                << dial;
            EXPECT_NE(dial.find(formatByteCount(run.outcome.pinPlan->pinnedBytes) + " resident"), std::string::npos)
                << dial;
            const auto document = run.outcome.document();
            EXPECT_EQ(document["pinnedBlockCount"].get<std::int64_t>(),
                      static_cast<std::int64_t>(run.outcome.pinPlan->pinnedLayers.size()));
            // What the artifact held, the Engram tables included, is what the plan pinned.
            EXPECT_EQ(document["pinnedResidentBytes"].get<std::uint64_t>(), run.outcome.pinPlan->pinnedBytes);
        }
        EXPECT_LE(run.outcome.summary->peakFootprintBytes, c.budget);
        EXPECT_TRUE(run.outcome.summary->budgetRespected);
        if (previous) {
            EXPECT_LE(run.countedPerPass, *previous) << "a larger budget never reads more";
        }
        if (c.budget == firstPin - 1) beforeFirstPin = run.countedPerPass;
        if (c.budget == firstPin) {
            ASSERT_TRUE(beforeFirstPin);
            EXPECT_LT(run.countedPerPass, *beforeFirstPin) << "the first pin reads less";
        }
        if (c.budget >= *floor + 2 * census) {
            const PinPlan& plan = *run.outcome.pinPlan;
            EXPECT_EQ(static_cast<std::int64_t>(plan.pinnedLayers.size()), plan.layerCount.value_or(-1));
            EXPECT_TRUE(plan.pinnedGlobals);
            ASSERT_TRUE(plan.residentExperts);
            EXPECT_EQ(plan.residentExperts->size(), 3 * static_cast<std::size_t>(plan.layerCount.value_or(0)));
            // The whole-projection tier: after the first token only the embedding rows (never
            // pinned) are read; the Engram tables are held with their blocks.
            EXPECT_EQ(run.countedPerPass, plan.inlineBytesPerToken);
            EXPECT_EQ(run.engramPerPass, 0u);
            EXPECT_LT(plan.inlineBytesPerToken, 4096u);
        }
        previous = run.countedPerPass;
    }
    EXPECT_LT(*previous, streamed.countedPerPass);
}

TEST(V41PinnedRunTable, ANothingPinnedLineNamesTheLeastBudgetThatPins) {
    static const std::regex named(
        "^V4\\.1 memory dial: nothing pinned, the memory dial pins from [^(]* \\(([0-9]+) bytes\\); the budget .* "
        "is below the working-set floor ");
    const auto pins = [](const PinnedRun& run) {
        return run.outcome.pinPlan &&
               (run.outcome.pinPlan->pinnedBytes > 0 || run.outcome.pinPlan->expertHotSetBytes > 0);
    };
    struct Case {
        const char* name;
        std::optional<std::int64_t> cacheBytes;
    };
    // A cache of the run's own keeps the floor still; the default cache (a tenth of the budget)
    // raises it with the budget, so the floor a small budget states is not where pins begin.
    const std::vector<Case> cases{{"a cache of its own", 64ll << 20}, {"the default cache", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinnedRunRig table;
        table.rig.request.knobs.mlxCacheLimitBytes = c.cacheBytes;
        const PinnedRun streamed = table.run(1ull << 30);
        ASSERT_EQ(streamed.outcome.error, "");
        const std::string line = lineStarting(streamed.outcome, "V4.1 memory dial: nothing pinned");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, named)) << line;
        const std::uint64_t pinsFrom = std::stoull(match[1].str());
        ASSERT_TRUE(floorNamedIn(streamed.outcome));
        EXPECT_GT(pinsFrom, *floorNamedIn(streamed.outcome)) << line;

        const PinnedRun at = table.run(pinsFrom);
        ASSERT_EQ(at.outcome.error, "");
        EXPECT_TRUE(pins(at)) << lineStarting(at.outcome, "V4.1 memory dial") << " / " << line;
        const PinnedRun below = table.run(pinsFrom - 1);
        ASSERT_EQ(below.outcome.error, "");
        EXPECT_FALSE(pins(below)) << lineStarting(below.outcome, "V4.1 memory dial") << " / " << line;
    }
}

TEST(V41PinnedRunTable, APinTheWorkloadLeavesOutIsRefusedOrCaughtByTheCounters) {
    PinnedRunRig table;
    const std::uint64_t budget = 6ull << 30;
    const PinnedRun honest = table.run(budget);
    ASSERT_EQ(honest.outcome.error, "");
    ASSERT_TRUE(honest.outcome.pinPlan);
    const std::uint64_t projected = honest.outcome.pinPlan->inlineBytesPerToken;
    ASSERT_EQ(honest.countedPerPass, projected);

    struct Case {
        const char* name;
        PlantedPinFault fault;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"a block left out and said", {1, std::nullopt, false, std::nullopt}, "the plan pins 5 blocks"},
        {"an expert projection left out and said",
         {std::nullopt, std::pair{2, DeepSeekV41ExpertProjection::down}, false, std::nullopt},
         "B of routed experts and the artifact reserved"},
        {"an Engram table left out and said", {std::nullopt, std::nullopt, false, 3}, "the plan pins 5 blocks"},
        {"a block left out and claimed", {1, std::nullopt, true, std::nullopt}, ""},
        {"an Engram table left out and claimed", {std::nullopt, std::nullopt, true, 3}, ""},
        {"an expert projection left out and claimed",
         {std::nullopt, std::pair{2, DeepSeekV41ExpertProjection::down}, true, std::nullopt},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PinnedRun run = table.run(budget, c.fault);
        if (!c.refusal.empty()) {
            ASSERT_TRUE(run.outcome.runError);
            EXPECT_TRUE(std::holds_alternative<RunError::PinPlanInvalid>(run.outcome.runError->errorCase()))
                << run.outcome.error;
            EXPECT_NE(run.outcome.error.find(c.refusal), std::string::npos) << run.outcome.error;
            EXPECT_FALSE(run.outcome.accepted) << "a plan not carried out is never announced";
            continue;
        }
        ASSERT_EQ(run.outcome.error, "");
        EXPECT_GT(run.countedPerPass, projected) << "the counters see the pin that is not there";
    }
}

}  // namespace
}  // namespace corvane
