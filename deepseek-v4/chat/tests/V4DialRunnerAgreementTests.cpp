// The memory dial's V4 profile and the V4 runner over the generated chat preset stand on one floor:
// at budgets just below, at and above the dial's working-set floor, at its first pinning rung and
// above its last, the plan the dial makes of the profile is the plan the runner accepts and holds,
// at the dial scale the application's runtime builds and at the stated scale its sample runtime
// builds; a budget the dial calls too small for a plan is one the runner pins nothing at (and still
// runs), and a process that grows between the dial's figures and the send changes neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/LocalFolderVerification.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/MemoryDialError.hpp"
#include "storage/core/ByteSize.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const std::vector<std::int64_t> prompt{7, 8, 9, 10, 11, 12};
constexpr std::int64_t newTokens = 3;
constexpr std::uint64_t sixGiB = 6ull << 30;

using testing_v4::chatPresetArtifact;

// What the window's dial shows of a budget: the plan of the profile (none below its floor).
std::optional<PinPlan> dialPlan(const DeepSeekV4MemoryDialInputs::ArtifactProfile& profile, std::uint64_t budget) {
    try {
        return DeepSeekV4MemoryDial::plan(budget, profile.census, profile.floor, newTokens, std::nullopt);
    } catch (const MemoryDialError&) {
        return std::nullopt;
    }
}

struct RunOutcome {
    std::optional<PinPlan> acceptedPlan;
    std::vector<std::string> dialLines;
    std::optional<std::uint64_t> densePerLaterPass;
    std::optional<std::uint64_t> expertPerLaterPass;
    std::string error;
};

class V4DialRunnerAgreement : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        location_ = new TemporaryFolder();
        folder_ = new std::string(location_->file("v4"));
        testing_support::copyTestArtifact(chatPresetArtifact(), *folder_);
        verified_ = new LocalFolderVerification(
            verifyFolderAsItStands(*folder_, ModelID::deepseekV4Flash, {}, testing_support::FixedVolumeProbes{}));
        profile_ = new DeepSeekV4MemoryDialInputs::ArtifactProfile(
            DeepSeekV4MemoryDialInputs::load({*folder_, nullptr, verified_->authority, {}}));
    }
    static void TearDownTestSuite() {
        delete profile_;
        delete verified_;
        delete folder_;
        delete location_;
    }

    static RunOutcome run(const DeepSeekV4RunnerScale& scale, std::uint64_t budget,
                          std::shared_ptr<PricedProcessHoldings> holdings = nullptr) {
        DeepSeekV4DecodeRunnerOptions options;
        options.uncachedReads = true;
        options.engineSettings.capturesEnvironment = false;
        options.engineSettings.logitsDump = nullptr;
        if (holdings) options.engineSettings.holdings = std::move(holdings);
        DeepSeekV4DecodeRunner runner(scale, nullptr, options);
        RunRequest request;
        request.model = ModelID::deepseekV4Flash;
        request.artifact = {*folder_, nullptr, verified_->authority, {}};
        request.prompt = Prompt::tokenIDs(prompt);
        request.memoryBudgetBytes = budget;
        request.maximumNewTokens = newTokens;
        RunOutcome outcome;
        try {
            RunSession session = runner.start(request);
            while (auto event = session.events.next()) {
                if (const auto* accepted = event->as<RunEvent::Accepted>())
                    outcome.acceptedPlan = accepted->acceptance.pinPlan;
                if (const auto* log = event->as<RunEvent::Log>(); log && log->line.starts_with("V4 memory dial"))
                    outcome.dialLines.push_back(log->line);
                if (const auto* finished = event->as<RunEvent::Finished>()) {
                    const RunTelemetry& t = finished->summary.finalTelemetry;
                    const auto passes = static_cast<std::uint64_t>(finished->summary.tokenIDs.size()) - 1;
                    if (passes > 0 && t.prefillBytes && t.completedTokenBytes) {
                        if (const auto later = t.completedTokenBytes->delta(*t.prefillBytes)) {
                            outcome.densePerLaterPass = later->deterministicBytesRead.value_or(0) / passes;
                            outcome.expertPerLaterPass = later->expertBytesRead.value_or(0) / passes;
                        }
                    }
                }
            }
            while (session.payloadFlow && session.payloadFlow->next()) {}
        } catch (const std::exception& error) {
            outcome.error = error.what();
        }
        return outcome;
    }

    // Empty when the run did what the dial shows of its budget: the same units pinned, the same
    // bytes resident, the held line, and the read per later pass the plan projects: its dense
    // weights and the routed experts its tokens read in every layer.
    static std::string departures(const RunOutcome& outcome, std::uint64_t budget) {
        if (!outcome.error.empty()) return "the run failed: " + outcome.error;
        const std::optional<PinPlan> shown = dialPlan(*profile_, budget);
        std::string found;
        const auto units = [](const std::optional<PinPlan>& plan) {
            std::vector<PinUnit> all;
            if (!plan) return all;
            for (const PinDecision& decision : plan->pinnedLayers) all.push_back(decision.unit);
            if (plan->pinnedGlobals) all.push_back(plan->pinnedGlobals->unit);
            return all;
        };
        if (shown.has_value() != outcome.acceptedPlan.has_value()) {
            found += std::string("the dial ") + (shown ? "plans" : "plans nothing") + " but the runner " +
                     (outcome.acceptedPlan ? "plans; " : "plans nothing; ");
        } else if (shown) {
            if (units(shown) != units(outcome.acceptedPlan)) found += "another set of units pinned; ";
            if (shown->pinnedBytes != outcome.acceptedPlan->pinnedBytes) found += "other pinned bytes; ";
            if (shown->floorTotalBytes() != outcome.acceptedPlan->floorTotalBytes()) found += "another floor; ";
        }
        if (outcome.dialLines.size() != 2 || !outcome.dialLines.back().starts_with("V4 memory dial held: "))
            found += "the run does not say it held its plan; ";
        const DeepSeekV4MemoryDial::Census& census = profile_->census;
        const std::uint64_t projected = shown ? shown->projectedBytesPerTokenRead : census.totalBytesPerToken();
        const std::uint64_t read = outcome.densePerLaterPass.value_or(0) + outcome.expertPerLaterPass.value_or(0);
        if (!outcome.densePerLaterPass || read != projected) {
            found += "bytes read per later pass " + std::to_string(read) + " against the dial's " +
                     std::to_string(projected) + "; ";
        }
        if (outcome.expertPerLaterPass != census.expertBytesPerToken()) {
            found += "routed-expert bytes per later pass " + std::to_string(outcome.expertPerLaterPass.value_or(0)) +
                     " against the census's " + std::to_string(census.expertBytesPerToken());
        }
        return found;
    }

    static inline TemporaryFolder* location_ = nullptr;
    static inline std::string* folder_ = nullptr;
    static inline LocalFolderVerification* verified_ = nullptr;
    static inline DeepSeekV4MemoryDialInputs::ArtifactProfile* profile_ = nullptr;
};

// The least budget at which the dial pins a unit.
std::uint64_t firstPinBudget(const DeepSeekV4MemoryDialInputs::ArtifactProfile& profile) {
    const std::optional<PinPlan> atFloor = dialPlan(profile, profile.floor.totalBytes());
    if (!atFloor || !atFloor->pinnedLayers.empty() || atFloor->pinnedGlobals || !atFloor->nextPinBudgetBytes)
        throw std::runtime_error("the dial pins nothing at its floor and names a next pin");
    return *atFloor->nextPinBudgetBytes;
}

TEST_F(V4DialRunnerAgreement, AtTheFloorAndEachSideOfItTheRunnerRunsThePlanTheDialShows) {
    const std::uint64_t floor = profile_->floor.totalBytes();
    const std::vector<std::uint64_t> rungs =
        DeepSeekV4MemoryDial::pinBoundaries(profile_->census, profile_->floor, std::nullopt, false);
    ASSERT_GE(rungs.size(), 3u) << "the floor, a first pin and more";
    ASSERT_EQ(rungs.front(), floor);
    ASSERT_GT(floor, DeepSeekV4RunnerScale::dialThresholdBytes) << "the dial scale runs every row";
    const std::uint64_t firstPin = firstPinBudget(*profile_);
    ASSERT_FALSE(dialPlan(*profile_, firstPin)->pinnedLayers.empty() && !dialPlan(*profile_, firstPin)->pinnedGlobals);

    struct Row {
        const char* name;
        std::uint64_t budget;
    };
    const std::vector<Row> rows{
        {"a byte below the floor", floor - 1},
        {"the floor", floor},
        {"a byte below the first pin", firstPin - 1},
        {"the first pin", firstPin},
        {"a byte above the first pin", firstPin + 1},
        {"the last rung", rungs.back()},
        {"6 GiB", sixGiB},
    };
    // The scale the application's runtime gives a budget above the threshold, and the stated scale
    // its sample runtime runs every budget at.
    const std::vector<std::pair<const char*, DeepSeekV4RunnerScale>> scales{
        {"dial", DeepSeekV4RunnerScale::dial(0)}, {"stated", DeepSeekV4RunnerScale::stated(64ull << 20, newTokens)}};
    for (const auto& [scaleName, scale] : scales) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(scaleName) + " scale, " + row.name + " (" + std::to_string(row.budget) + " B)");
            const DeepSeekV4RunnerScale at = std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scale.value)
                                                 ? DeepSeekV4RunnerScale::dial(row.budget)
                                                 : scale;
            const RunOutcome outcome = run(at, row.budget);
            EXPECT_EQ(departures(outcome, row.budget), "");
            ASSERT_FALSE(outcome.dialLines.empty());
            if (row.budget < floor) {
                // The runner names the dial's first pin as the least budget it pins from.
                EXPECT_NE(outcome.dialLines.front().find("pins from " + ByteSize::format(firstPin) + " (" +
                                                         std::to_string(firstPin) + " B)"),
                          std::string::npos)
                    << outcome.dialLines.front();
            }
        }
    }

    // Everything the dial pins leaves a later pass the embedding row alone to read of the dense
    // weights; routed experts have no rung and are read at every budget.
    ASSERT_GT(profile_->census.expertBytesPerToken(), 0u);
    EXPECT_EQ(dialPlan(*profile_, rungs.back())->projectedBytesPerTokenRead,
              profile_->census.globals().embeddingReadBytesPerToken + profile_->census.expertBytesPerToken());
}

TEST_F(V4DialRunnerAgreement, AProcessThatGrowsBetweenTheDialAndTheSendRunsThePlanTheDialShowed) {
    const std::uint64_t firstPin = firstPinBudget(*profile_);
    constexpr std::uint64_t growth = 4 * PricedProcessHoldings::windowMarginBytes;
    for (const DeepSeekV4RunnerScale& scale :
         {DeepSeekV4RunnerScale::dial(firstPin), DeepSeekV4RunnerScale::stated(64ull << 20, newTokens)}) {
        SCOPED_TRACE(std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scale.value) ? "dial scale" : "stated scale");
        // The dial's figures are taken while the process holds what it holds now; the send comes
        // after it grew by four of the window's margins.
        const auto holdings = std::make_shared<PricedProcessHoldings>(PricedProcessHoldings::windowMarginBytes);
        const std::optional<std::uint64_t> pricedAtTheDial = holdings->priceNow();
        ASSERT_TRUE(pricedAtTheDial);
        const std::optional<PinPlan> shown = dialPlan(*profile_, firstPin);
        ASSERT_TRUE(shown);
        std::vector<char> grown(growth);
        std::fill(grown.begin(), grown.end(), char(1));
        const RunOutcome outcome = run(scale, firstPin, holdings);
        EXPECT_EQ(departures(outcome, firstPin), "");
        EXPECT_GE(*holdings->current(), *pricedAtTheDial + growth / 2) << "the send priced the grown process";
        EXPECT_EQ(grown[growth / 2], 1);
    }
}

}  // namespace
}  // namespace corvane
