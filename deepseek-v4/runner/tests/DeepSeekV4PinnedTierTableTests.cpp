// The V4 memory dial from budget to plan to run over the tiny generated artifact: at budgets from
// a small stated one, across the dial's working-set floor and each of its rungs, to 6 GiB, the
// plan the documents price is the plan the run accepts, the run holds what the plan pins and its
// read pipeline's dense bytes per later pass equal the plan's projection; bytes per pass never rise
// with the budget and fall at the first pinning budget; the peak stays within the budget. A runner
// that drops one pinned layer fails the same check.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"
#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "deepseek-v4/runner/DeepSeekV4PinnedTier.hpp"
#include "deepseek-v4/runner/DeepSeekV4StatedRunPrice.hpp"
#include "deepseek-v4/runner/tests/BoundV4Artifact.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"

namespace corvane {
namespace v4pinnedtiertest {

namespace fs = std::filesystem;

const std::vector<std::int64_t> prompt{7, 8, 9, 10, 11, 12};
constexpr std::int64_t newTokens = 5;
constexpr std::int64_t poolSlots = 28;
// Below the dial's threshold, a stated run within the test process's reach.
constexpr std::uint64_t statedBudget = 200'000'000;
constexpr std::uint64_t sixGiB = 6ull << 30;

DeepSeekV4RunnerScale scaleFor(std::uint64_t budget) {
    return DeepSeekV4RunnerScale::forBudget(budget, DeepSeekV4RunnerScale::stated(0, 8));
}

RunKnobs requestKnobs() {
    RunKnobs knobs;
    knobs.expertPoolSlots = poolSlots;
    return knobs;
}

struct RunRow {
    std::uint64_t budget = 0;
    std::optional<PinPlan> acceptedPlan;
    std::vector<std::string> dialLines;
    std::optional<std::uint64_t> densePerLaterPass;
    std::optional<std::uint64_t> expertPerLaterPass;
    std::uint64_t peakBytes = 0;
    std::string error;
};

class V4PinnedTierTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        location_ = fs::temp_directory_path() / ("v4-pinned-tier-" + std::to_string(::getpid()));
        artifact_ = new v4runnertest::BoundV4Artifact(v4runnertest::makeBoundV4Artifact(location_));
        figures_ = new DeepSeekV4MemoryDialInputs::DocumentFigures(
            DeepSeekV4MemoryDialInputs::documentFigures("config.json", [](const std::string& path, std::uint64_t) {
                std::ifstream in(artifact_->folder / path, std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }));
    }
    static void TearDownTestSuite() {
        delete figures_;
        delete artifact_;
        fs::remove_all(location_);
    }

    // The pinned tier the documents price at `budget`, as the terminal chat prices it.
    static DeepSeekV4PinnedTier documentTier(std::uint64_t budget) {
        DeepSeekV4StatedRunInputs inputs;
        inputs.configuration = figures_->configuration;
        inputs.census = figures_->census;
        inputs.knobs = DeepSeekV4EffectiveKnobs::resolve(requestKnobs(), scaleFor(budget), budget);
        inputs.floorCacheBytes = DeepSeekV4EffectiveKnobs::floorCacheLimitBytes(requestKnobs());
        inputs.readArena = figures_->readArenaFor(inputs.knobs);
        inputs.budgetBytes = budget;
        inputs.promptTokens = static_cast<std::int64_t>(prompt.size());
        inputs.newTokens = newTokens;
        return DeepSeekV4StatedRunPrice::planPinnedTier(inputs);
    }

    // The least budget above 2,000,000,000 bytes at which the dial makes a plan.
    static std::uint64_t floorBudget() {
        std::uint64_t low = DeepSeekV4RunnerScale::dialThresholdBytes;
        std::uint64_t high = sixGiB;
        while (high - low > 1) {
            const std::uint64_t middle = low + (high - low) / 2;
            (documentTier(middle).plan ? high : low) = middle;
        }
        return high;
    }

    static RunRow run(std::uint64_t budget,
                      std::function<std::set<std::int64_t>(std::set<std::int64_t>)> handed = nullptr) {
        DeepSeekV4DecodeRunnerOptions options;
        options.uncachedReads = true;
        options.engineSettings.logitsDump = nullptr;
        options.engineSettings.pinnedLayersHanded = std::move(handed);
        auto runner = std::make_unique<DeepSeekV4DecodeRunner>(scaleFor(budget), nullptr, options);
        RunRequest request;
        request.model = ModelID::deepseekV4Flash;
        request.artifact = artifact_->reference();
        request.prompt = Prompt::tokenIDs(prompt);
        request.memoryBudgetBytes = budget;
        request.maximumNewTokens = newTokens;
        request.knobs = requestKnobs();
        RunRow row;
        row.budget = budget;
        try {
            RunSession session = runner->start(request);
            while (auto event = session.events.next()) {
                if (const auto* accepted = event->as<RunEvent::Accepted>())
                    row.acceptedPlan = accepted->acceptance.pinPlan;
                if (const auto* log = event->as<RunEvent::Log>(); log && log->line.starts_with("V4 memory dial")) {
                    row.dialLines.push_back(log->line);
                }
                if (const auto* finished = event->as<RunEvent::Finished>()) {
                    const RunSummary& summary = finished->summary;
                    row.peakBytes = summary.peakFootprintBytes;
                    const RunTelemetry& t = summary.finalTelemetry;
                    const auto passes = static_cast<std::uint64_t>(summary.tokenIDs.size()) - 1;
                    if (passes > 0 && t.prefillBytes && t.completedTokenBytes) {
                        if (const auto later = t.completedTokenBytes->delta(*t.prefillBytes)) {
                            row.densePerLaterPass = later->deterministicBytesRead.value_or(0) / passes;
                            row.expertPerLaterPass = later->expertBytesRead.value_or(0) / passes;
                        }
                    }
                }
            }
            while (session.payloadFlow && session.payloadFlow->next()) {}
        } catch (const std::exception& error) {
            row.error = error.what();
        }
        runner.reset();
        return row;
    }

    // What the row's run did against the plan the documents price at its budget; empty when it
    // did exactly that.
    static std::vector<std::string> departures(const RunRow& row) {
        std::vector<std::string> found;
        if (!row.error.empty()) return {"the run failed: " + row.error};
        const DeepSeekV4PinnedTier tier = documentTier(row.budget);
        if (row.acceptedPlan != tier.plan) found.push_back("the run accepted another plan than the documents price");
        if (row.dialLines.size() != 2 || row.dialLines.front() != tier.line()) {
            found.push_back("the dial's line is not the plan's");
        }
        if (row.dialLines.size() < 2 || !row.dialLines.back().starts_with("V4 memory dial held: ")) {
            found.push_back("the run does not say it held the plan");
        }
        const std::optional<std::uint64_t> projected = tier.projectedDenseBytesPerPass(&figures_->census);
        if (!projected || row.densePerLaterPass != projected) {
            found.push_back("dense bytes per later pass " + std::to_string(row.densePerLaterPass.value_or(0)) +
                            " against the projected " + std::to_string(projected.value_or(0)));
        }
        if (row.peakBytes == 0 || row.peakBytes > row.budget) {
            found.push_back("the peak " + std::to_string(row.peakBytes) + " is not within the budget");
        }
        return found;
    }

    static inline fs::path location_;
    static inline v4runnertest::BoundV4Artifact* artifact_ = nullptr;
    static inline DeepSeekV4MemoryDialInputs::DocumentFigures* figures_ = nullptr;
};

std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const std::string& line : lines) text << line << "\n";
    return text.str();
}

TEST_F(V4PinnedTierTable, EachBudgetRunsItsPlanAndReadsWhatThePlanProjects) {
    const DeepSeekV4MemoryDial::Census& census = figures_->census;
    const std::size_t units = census.layerReadBytes().size() + 1;  // every layer and the output head

    // The budgets: a stated one, one byte below the dial's floor, the floor, each rung the plan's
    // next pin names (each pinning one more unit than the budget before), and 6 GiB.
    const std::uint64_t floor = floorBudget();
    std::vector<std::uint64_t> budgets{statedBudget, floor - 1, floor};
    for (std::optional<std::uint64_t> next = documentTier(floor).plan->nextPinBudgetBytes; next;
         next = documentTier(*next).plan->nextPinBudgetBytes) {
        const DeepSeekV4PinnedTier below = documentTier(*next - 1);
        const DeepSeekV4PinnedTier at = documentTier(*next);
        ASSERT_TRUE(below.plan && at.plan);
        EXPECT_GT(at.plan->pinnedLayers.size() + (at.plan->pinnedGlobals ? 1 : 0),
                  below.plan->pinnedLayers.size() + (below.plan->pinnedGlobals ? 1 : 0))
            << "the next pin at " << *next << " pins nothing more than one byte below it";
        budgets.push_back(*next);
    }
    ASSERT_EQ(budgets.size(), 3 + units) << "every layer and the head is a rung of its own";
    budgets.push_back(sixGiB);

    // The dial crosses its fixed floor: nothing is planned one byte below it, and said so.
    EXPECT_FALSE(documentTier(floor - 1).plan);
    EXPECT_TRUE(
        documentTier(floor - 1).line().starts_with("V4 memory dial: nothing pinned: the memory dial pins from "));
    EXPECT_EQ(documentTier(floor).plan->pinnedBytes, 0u);

    std::optional<std::uint64_t> previous;
    bool fell = false;
    for (const std::uint64_t budget : budgets) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        const RunRow row = run(budget);
        EXPECT_EQ(joined(departures(row)), "") << joined(row.dialLines);
        ASSERT_TRUE(row.densePerLaterPass);
        if (previous) {
            EXPECT_LE(*row.densePerLaterPass, *previous) << "a larger budget read more";
            const bool pins = row.acceptedPlan && row.acceptedPlan->pinnedBytes > 0;
            if (pins && !fell) {
                EXPECT_LT(*row.densePerLaterPass, *previous) << "the first pinning budget read no less";
                fell = true;
            }
        }
        previous = row.densePerLaterPass;
        // The routed experts are read at every budget: the V4 dial offers none of them.
        EXPECT_GT(row.expertPerLaterPass.value_or(0), 0u);
    }
    EXPECT_TRUE(fell);

    // At the top rung and above, a later pass reads only an embedding row of the dense weights.
    EXPECT_EQ(*previous, census.globals().embeddingReadBytesPerToken);
    const DeepSeekV4PinnedTier top = documentTier(sixGiB);
    EXPECT_EQ(DeepSeekV4MemoryDial::fullResidencyBudget(census, *top.floor, std::nullopt),
              FullExpertResidency{FullExpertResidency::NoExpertRungs{}});
}

TEST_F(V4PinnedTierTable, ANothingPinnedLineNamesTheLeastBudgetThatPins) {
    const auto pins = [](std::uint64_t budget) {
        const DeepSeekV4PinnedTier tier = documentTier(budget);
        return tier.plan && (!tier.plan->pinnedLayers.empty() || tier.plan->pinnedGlobals ||
                             (tier.plan->residentExperts && !tier.plan->residentExperts->empty()));
    };
    const std::uint64_t floor = floorBudget();
    const std::optional<std::uint64_t> firstRung = documentTier(floor).plan->nextPinBudgetBytes;
    ASSERT_TRUE(firstRung);
    static const std::regex named(
        "^V4 memory dial: nothing pinned: the memory dial pins from [^(]* \\(([0-9]+) B\\); this budget of .* is "
        "below its working-set floor of [^(]* \\(([0-9]+) B\\) \\(transient execution ");
    // Two budgets below the floor state the one floor (its cache term is the same at every budget)
    // and name the one budget from which the plan pins.
    std::set<std::uint64_t> statedFloors;
    for (const std::uint64_t budget : {DeepSeekV4RunnerScale::dialThresholdBytes + 1, floor - 1}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        const std::string line = documentTier(budget).line();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, named)) << line;
        const std::uint64_t pinsFrom = std::stoull(match[1].str());
        statedFloors.insert(std::stoull(match[2].str()));
        EXPECT_GT(pinsFrom, std::stoull(match[2].str())) << line;
        EXPECT_EQ(pinsFrom, *firstRung) << line;
        EXPECT_TRUE(pins(pinsFrom)) << line;
        EXPECT_FALSE(pins(pinsFrom - 1)) << line;
    }
    EXPECT_EQ(statedFloors, std::set<std::uint64_t>{floor});
}

TEST_F(V4PinnedTierTable, ARunnerThatDropsAPinnedLayerFailsTheCheckAndSaysSo) {
    const RunRow row = run(sixGiB, [](std::set<std::int64_t> layers) {
        layers.erase(layers.begin());
        return layers;
    });
    const std::vector<std::string> found = departures(row);
    EXPECT_FALSE(found.empty());
    ASSERT_EQ(row.dialLines.size(), 2u);
    EXPECT_TRUE(row.dialLines.back().starts_with("V4 memory dial not applied as planned: layer "))
        << row.dialLines.back();
}

TEST_F(V4PinnedTierTable, AStreamingRunPinsNothingWhateverItsBudgetAndSaysSo) {
    DeepSeekV4DecodeRunnerOptions options;
    options.engineSettings.logitsDump = nullptr;
    options.engineSettings.plansPinnedTier = false;
    auto runner = std::make_unique<DeepSeekV4DecodeRunner>(scaleFor(sixGiB), nullptr, options);
    RunRequest request;
    request.model = ModelID::deepseekV4Flash;
    request.artifact = artifact_->reference();
    request.prompt = Prompt::tokenIDs(prompt);
    request.memoryBudgetBytes = sixGiB;
    request.maximumNewTokens = 2;
    request.knobs = requestKnobs();
    RunSession session = runner->start(request);
    std::optional<PinPlan> accepted;
    std::vector<std::string> lines;
    while (auto event = session.events.next()) {
        if (const auto* a = event->as<RunEvent::Accepted>()) accepted = a->acceptance.pinPlan;
        if (const auto* log = event->as<RunEvent::Log>(); log && log->line.starts_with("V4 memory dial")) {
            lines.push_back(log->line);
        }
    }
    while (session.payloadFlow && session.payloadFlow->next()) {}
    runner.reset();
    EXPECT_FALSE(accepted);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "V4 memory dial: nothing pinned: this run streams every layer, as its caller asked");
    EXPECT_TRUE(lines.back().starts_with("V4 memory dial held: nothing resident; ")) << lines.back();
}

}  // namespace v4pinnedtiertest
}  // namespace corvane
