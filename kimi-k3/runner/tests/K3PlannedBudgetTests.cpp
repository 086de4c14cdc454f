// Budget to plan to run over the generator's published unit preset: the turn's price and plan (the
// path the window, the terminal chat and the decode benchmark share) for budgets from the floor up
// to far past the model, each run by the stated runner with that plan. What the run counted per
// later token through its read pipeline is what the plan projected, the layers it held are the
// layers the plan pins, its peak stays within the budget, and more budget never reads more. A run
// told to read one pinned layer again every pass is caught by the same checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kimi-k3/admission/K3ArtifactRuntimeProfile.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "kimi-k3/runner/K3TurnPrice.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"

namespace corvane {
namespace {

constexpr std::int64_t budgetPlanNewTokens = 6;

struct BudgetPlanModel {
    k3generator::PublishedTinyK3 published = k3generator::cachedPublishedUnitTinyK3(1);
    std::filesystem::path root = published.plain->root;
    std::vector<std::int64_t> prompt = published.checkpoint.options.probePrompt;
    K3ArtifactRuntimeProfile profile = [this] {
        const TemporaryFolder preparation("corvane-k3-planned-");
        ArtifactReference reference;
        reference.root = root;
        return K3ArtifactRuntimeProfile::measure(reference, preparation.path(), K3CensusGlobals::fromCopy);
    }();
};

const BudgetPlanModel& budgetPlanModel() {
    static const BudgetPlanModel model;
    return model;
}

struct BudgetPlanRun {
    std::optional<PinPlan> plan;
    std::string error;
    bool finished = false;
    double laterDenseBytes = 0;
    double laterExpertBytes = 0;
    std::int64_t heldLayerCount = 0;
    std::vector<std::int64_t> heldLayers;
    std::uint64_t heldBytes = 0;
    std::uint64_t peakBytes = 0;
    bool budgetRespected = false;
    std::int64_t tokens = 0;
    // The whole run's bytes, as its read pipeline landed them and as its figures report them.
    std::uint64_t pipelineBytes = 0;
    std::uint64_t reportedBytes = 0;

    double laterBytes() const { return laterDenseBytes + laterExpertBytes; }
};

// What the test process is priced as holding, as the window prices it: one figure for the plans
// and for the runner's admissions.
std::shared_ptr<PricedProcessHoldings> budgetPlanHoldings() {
    return std::make_shared<PricedProcessHoldings>(PricedProcessHoldings::windowMarginBytes);
}

K3TurnPrice budgetPlanPrice(PricedProcessHoldings& holdings, std::int64_t newTokens = budgetPlanNewTokens) {
    const BudgetPlanModel& model = budgetPlanModel();
    return K3TurnPricing::price(model.profile, holdings.priceNow().value_or(0),
                                static_cast<std::int64_t>(model.prompt.size()), newTokens);
}

BudgetPlanRun runBudgetPlan(const std::shared_ptr<PricedProcessHoldings>& holdings, std::uint64_t budgetBytes,
                            std::optional<std::int64_t> rereadPinnedLayer = std::nullopt,
                            std::int64_t newTokens = budgetPlanNewTokens) {
    const BudgetPlanModel& model = budgetPlanModel();
    BudgetPlanRun run;
    run.plan = planK3Turn(budgetPlanPrice(*holdings, newTokens), budgetBytes, 1, newTokens);

    K3DecodeRunnerOptions options;
    options.faultRereadPinnedLayer = rereadPinnedLayer;
    options.holdings = holdings;
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, newTokens), K3DecodeRunner::Container::raw, options);
    const TemporaryFolder work("corvane-k3-planned-run-");
    RunRequest request;
    request.model = K3DecodeRunner::modelID(runner.container());
    request.artifact.root = model.root;
    request.prompt = Prompt::tokenIDs(model.prompt);
    request.memoryBudgetBytes = budgetBytes;
    request.maximumNewTokens = newTokens;
    request.pinPlan = run.plan;
    request.workingDirectory = work.path();
    try {
        RunSession session = runner.start(request);
        while (auto event = session.events.next()) {
            const auto* finished = event->as<RunEvent::Finished>();
            if (finished == nullptr) continue;
            const RunSummary& summary = finished->summary;
            run.finished = true;
            run.peakBytes = summary.peakFootprintBytes;
            run.budgetRespected = summary.budgetRespected;
            run.tokens = static_cast<std::int64_t>(summary.tokenIDs.size());
            const RunTelemetry& telemetry = summary.finalTelemetry;
            if (telemetry.completedTokenBytes) run.reportedBytes = telemetry.completedTokenBytes->totalBytesRead;
            const auto decoded = static_cast<double>(summary.tokenIDs.size()) - 1;
            if (telemetry.completedTokenBytes && telemetry.prefillBytes && decoded > 0) {
                const auto delta = telemetry.completedTokenBytes->delta(*telemetry.prefillBytes);
                EXPECT_TRUE(delta);
                if (delta) {
                    run.laterDenseBytes = static_cast<double>(delta->deterministicBytesRead.value_or(0)) / decoded;
                    run.laterExpertBytes = static_cast<double>(delta->expertBytesRead.value_or(0)) / decoded;
                }
            }
            if (!summary.resultJSON) continue;
            const nlohmann::json record = nlohmann::json::parse(*summary.resultJSON);
            if (record.contains("readPipeline")) {
                for (const auto& [kind, counters] : record["readPipeline"].at("kinds").items()) {
                    run.pipelineBytes += counters.at("bytesLanded").get<std::uint64_t>();
                }
            }
            if (record.contains("pinnedTier") && !record["pinnedTier"].is_null()) {
                const nlohmann::json& tier = record["pinnedTier"];
                run.heldLayerCount = tier.at("pinnedLayerCount").get<std::int64_t>();
                run.heldLayers = tier.at("pinnedLayers").get<std::vector<std::int64_t>>();
                run.heldBytes = tier.at("bytesLoaded").get<std::uint64_t>();
            }
        }
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    return run;
}

std::vector<std::int64_t> budgetPlanLayers(const PinPlan& plan) {
    std::vector<std::int64_t> layers;
    for (const PinDecision& decision : plan.pinnedLayers) {
        layers.push_back(decision.unit.as<PinUnit::DeterministicLayer>()->index);
    }
    std::sort(layers.begin(), layers.end());
    return layers;
}

bool budgetPlanWithinTwoPercent(double counted, double projected) {
    return std::fabs(counted - projected) <= 0.02 * std::max(projected, 1.0);
}

// The floor, then the budgets at which each next layer is pinned, then far past the whole model.
std::vector<std::uint64_t> budgetPlanBudgets(PricedProcessHoldings& holdings) {
    const K3TurnPrice price = budgetPlanPrice(holdings);
    const std::uint64_t floor = price.floor().totalBytes();
    std::vector<std::uint64_t> budgets{floor};
    std::uint64_t running = floor;
    for (const std::uint64_t stored : price.census.layerStoredBytes()) {
        running += stored;
        budgets.push_back(running);
    }
    budgets.push_back(running + (6ull << 30));
    return budgets;
}

TEST(K3PlannedBudget, EachRunReadsWhatItsPlanProjectsAndHoldsWhatItPins) {
    double previous = -1;
    bool pinnedYet = false;
    const auto holdings = budgetPlanHoldings();
    for (const std::uint64_t budget : budgetPlanBudgets(*holdings)) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        const BudgetPlanRun run = runBudgetPlan(holdings, budget);
        ASSERT_TRUE(run.plan) << "a budget at or above the floor is planned";
        ASSERT_TRUE(run.finished) << run.error;
        EXPECT_FALSE(run.plan->pinnedGlobals) << "a K3 run keeps no globals bundle";
        // The run's counters against the plan's projection for a later token.
        EXPECT_PRED2(budgetPlanWithinTwoPercent, run.laterBytes(),
                     static_cast<double>(run.plan->projectedBytesPerTokenRead))
            << "dense " << run.laterDenseBytes << " + expert " << run.laterExpertBytes;
        // What the runner held is what the plan (and so the trace's pin-plan line) says.
        EXPECT_EQ(run.heldLayerCount, static_cast<std::int64_t>(run.plan->pinnedLayers.size()));
        EXPECT_EQ(run.heldLayers, budgetPlanLayers(*run.plan));
        EXPECT_EQ(run.heldBytes, run.plan->pinnedBytes);
        EXPECT_LE(run.peakBytes, budget);
        EXPECT_TRUE(run.budgetRespected);
        // More budget never reads more, and the first budget that pins anything reads less.
        if (previous >= 0) {
            EXPECT_LE(run.laterBytes(), previous);
            if (!pinnedYet && !run.plan->pinnedLayers.empty()) {
                EXPECT_LT(run.laterBytes(), previous);
            }
        }
        pinnedYet = pinnedYet || !run.plan->pinnedLayers.empty();
        previous = run.laterBytes();
    }
    EXPECT_TRUE(pinnedYet);
}

TEST(K3PlannedBudget, ARunThatRereadsAPinnedLayerIsCaught) {
    const auto holdings = budgetPlanHoldings();
    const std::vector<std::uint64_t> budgets = budgetPlanBudgets(*holdings);
    // The widest layer, whose bytes are more than the agreement's margin.
    const auto& stored = budgetPlanModel().profile.census.layerStoredBytes();
    const auto widest = static_cast<std::int64_t>(std::max_element(stored.begin(), stored.end()) - stored.begin());
    const BudgetPlanRun run = runBudgetPlan(holdings, budgets.back(), widest);
    ASSERT_TRUE(run.plan);
    ASSERT_TRUE(run.finished) << run.error;
    ASSERT_FALSE(run.plan->pinnedLayers.empty());
    EXPECT_FALSE(
        budgetPlanWithinTwoPercent(run.laterBytes(), static_cast<double>(run.plan->projectedBytesPerTokenRead)))
        << "the reread layer's bytes show in the counters: " << run.laterBytes() << " against "
        << run.plan->projectedBytesPerTokenRead;
}

TEST(K3PlannedBudget, ABudgetBelowTheFloorIsNotPlanned) {
    const auto holdings = budgetPlanHoldings();
    const std::vector<std::uint64_t> budgets = budgetPlanBudgets(*holdings);
    const K3TurnPrice price = budgetPlanPrice(*holdings);
    EXPECT_FALSE(planK3Turn(price, budgets.front() - 1, 1, budgetPlanNewTokens));
    const std::optional<PinPlan> floor = planK3Turn(price, budgets.front(), 1, budgetPlanNewTokens);
    ASSERT_TRUE(floor);
    EXPECT_TRUE(floor->pinnedLayers.empty());
}

// The read pipeline's own counters against the plan: each budget's turn run twice, to its whole
// reply and to half of it (each planned for its own reply), the same layers resident; what the
// pipeline landed in the tokens between is what a later token reads. It is what the run reports
// for them and what the plan projects, and with every layer pinned a later token reads the globals
// alone (the embedding row and the head: K3 runs keep no globals bundle resident) and its routed
// experts.
TEST(K3PlannedBudget, TheReadPipelineCountsPerLaterTokenWhatThePlanProjects) {
    const auto holdings = budgetPlanHoldings();
    const std::vector<std::uint64_t> budgets = budgetPlanBudgets(*holdings);
    const ArtifactCensus& census = budgetPlanModel().profile.census;
    constexpr std::int64_t shorter = budgetPlanNewTokens / 2;
    for (const std::uint64_t budget : {budgets.front(), budgets[1], budgets.back()}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        const BudgetPlanRun whole = runBudgetPlan(holdings, budget);
        const BudgetPlanRun half = runBudgetPlan(holdings, budget, std::nullopt, shorter);
        ASSERT_TRUE(whole.finished) << whole.error;
        ASSERT_TRUE(half.finished) << half.error;
        ASSERT_TRUE(whole.plan && half.plan);
        ASSERT_EQ(budgetPlanLayers(*whole.plan), budgetPlanLayers(*half.plan)) << "the same layers resident";
        ASSERT_EQ(whole.tokens, budgetPlanNewTokens);
        ASSERT_EQ(half.tokens, shorter);
        ASSERT_GT(whole.pipelineBytes, half.pipelineBytes);
        ASSERT_GT(whole.reportedBytes, half.reportedBytes);
        const double perLaterToken =
            static_cast<double>(whole.pipelineBytes - half.pipelineBytes) / (budgetPlanNewTokens - shorter);
        const double reportedPerLaterToken =
            static_cast<double>(whole.reportedBytes - half.reportedBytes) / (budgetPlanNewTokens - shorter);
        // Within the agreement's margin, not to the byte: once in a run, 72 KiB that the run does
        // not count as read lands in some runs and not in others.
        EXPECT_PRED2(budgetPlanWithinTwoPercent, reportedPerLaterToken, perLaterToken)
            << "the later tokens' reported bytes are the ones the pipeline landed";
        EXPECT_PRED2(budgetPlanWithinTwoPercent, perLaterToken,
                     static_cast<double>(whole.plan->projectedBytesPerTokenRead));
        if (budget == budgets.back()) {
            ASSERT_EQ(whole.plan->pinnedLayers.size(), census.layerCount());
            EXPECT_EQ(whole.laterDenseBytes, static_cast<double>(census.globalsBytesReadPerToken()));
            EXPECT_EQ(whole.laterExpertBytes, static_cast<double>(census.routedExpertBytesPerToken()));
        }
    }
}

}  // namespace
}  // namespace corvane
