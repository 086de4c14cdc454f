// Budget to rung to run over the generated tiny container: at budgets from one byte below the floor
// rung's need, across each rung's least budget, to twice the model and 6 GiB, the runner plans the
// rung the ladder prices for that budget, says so in its plan line, holds resident what that plan
// pins (its held line, read from the model's arrays), and its read pipeline counts per decode token
// what the plan projects; the run's reported bytes per token are the counted ones; bytes per token
// never rise with the budget and fall at the first rung that pins anything; with everything
// resident a later token reads its embedding row and n-gram pages alone. A runner that leaves one
// of its plan's pins out is caught by the same checks.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/run/Qwen4RunTurnReporter.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"

namespace corvane {
namespace qwen4pinnedruntable {

using qwen4runtesting::steadyFootprintProbes;
using qwen4runtesting::Tree;

const std::vector<std::int64_t> tablePrompt{3, 4, 5, 6, 7, 8};
constexpr std::int64_t tableNewTokens = 4;
constexpr std::uint64_t sixGiB = 6ull << 30;

struct RunRow {
    std::string error;
    std::string planLine;
    std::string heldLine;
    std::int64_t decodePasses = 0;
    // Per decode pass, from the read pipeline's own counters over the decode.
    std::uint64_t countedPerPass = 0;
    std::uint64_t countedExpertPerPass = 0;
    // Per decode pass, as the run's figures report it.
    std::optional<std::uint64_t> reportedPerPass;
    bool budgetRespected = false;
};

class Qwen4PinnedRunTable : public ::testing::Test {
protected:
    void SetUp() override { tree().held->releaseAll(); }
    void TearDown() override { tree().held->releaseAll(); }

    static const Tree& tree() {
        static const Tree shared;
        return shared;
    }

    static std::int64_t reach() { return static_cast<std::int64_t>(tablePrompt.size()) + tableNewTokens - 1; }

    // The ladder a run makes over the tree when probes stand for the process (nothing held at entry).
    static const Qwen4DialLadder& ladder() {
        static const Qwen4DialLadder shared = [] {
            const Qwen4RunSettings s = tree().settings(std::nullopt);
            const auto container = Qwen4ProductArtifact::admitContainer(
                tree().authority, s.source, s.publication.repoID, s.publication.revision, s.rankFile);
            return Qwen4DialLadder::of(*container, s.policy, std::nullopt);
        }();
        return shared;
    }

    static std::uint64_t need(Qwen4MemoryRung rung) {
        return ladder()
            .plan(rung, reach(), std::nullopt, static_cast<std::int64_t>(tablePrompt.size()))
            .requiredBudgetBytes();
    }

    static std::optional<Qwen4MemoryPlan> planAt(std::uint64_t budget) {
        return ladder().plan(budget, reach(), static_cast<std::int64_t>(tablePrompt.size()));
    }

    static RunRow run(std::uint64_t budget, std::function<Qwen4Residency(Qwen4Residency)> residency = nullptr) {
        Qwen4RunSettings settings = tree().settings(std::nullopt);
        settings.residencyHanded = std::move(residency);
        Qwen4DecodeRunner runner(settings, steadyFootprintProbes());
        RunRequest request = tree().request(tablePrompt, budget);
        request.maximumNewTokens = tableNewTokens;
        RunRow row;
        try {
            RunSession session = runner.start(request);
            while (auto event = session.events.next()) {
                const auto* finished = event->as<RunEvent::Finished>();
                if (finished == nullptr) continue;
                const RunSummary& summary = finished->summary;
                row.budgetRespected = summary.budgetRespected;
                row.decodePasses = static_cast<std::int64_t>(summary.tokenIDs.size()) - 1;
                if (summary.finalTelemetry.bytesPerToken) row.reportedPerPass = summary.finalTelemetry.bytesPerToken;
                for (const std::string& line : summary.lines) {
                    if (line.starts_with("plan: ")) row.planLine = line;
                    if (line.starts_with(Qwen4RunLines::heldPrefix)) row.heldLine = line;
                    if (!line.starts_with(Qwen4RunLines::decodeReadsPrefix) || row.decodePasses <= 0) continue;
                    const nlohmann::json reads =
                        nlohmann::json::parse(line.substr(std::string(Qwen4RunLines::decodeReadsPrefix).size()));
                    std::uint64_t landed = 0;
                    for (const auto& [kind, counters] : reads.at("counters").at("kinds").items()) {
                        landed += counters.at("bytesLanded").get<std::uint64_t>();
                    }
                    const auto passes = static_cast<std::uint64_t>(row.decodePasses);
                    row.countedPerPass = landed / passes;
                    row.countedExpertPerPass =
                        reads.at("counters").at("kinds").at("expert").at("bytesLanded").get<std::uint64_t>() / passes;
                }
            }
        } catch (const std::exception& error) {
            row.error = error.what();
        }
        return row;
    }

    // What the row's run did against the plan the ladder prices at `budget`; empty when it did that.
    static std::vector<std::string> departures(const RunRow& row, std::uint64_t budget) {
        if (!row.error.empty()) return {"the run failed: " + row.error};
        const std::optional<Qwen4MemoryPlan> plan = planAt(budget);
        if (!plan) return {"the ladder plans nothing at this budget"};
        std::vector<std::string> found;
        if (row.planLine != Qwen4RunLines::plan(*plan, budget, false)) {
            found.push_back("the plan line is not the ladder's plan: " + row.planLine);
        }
        Qwen4Model::ResidentBytes pinned;
        pinned.layerDense = static_cast<std::int64_t>(plan->pinnedLayerDenseBytes);
        pinned.finalMixer = static_cast<std::int64_t>(plan->pinnedFinalMixerBytes);
        pinned.head = static_cast<std::int64_t>(plan->pinnedHeadBytes);
        pinned.experts = static_cast<std::int64_t>(plan->pinnedExpertBytes);
        if (row.heldLine != Qwen4RunLines::held(pinned)) {
            found.push_back("held \"" + row.heldLine + "\" where the plan pins \"" + Qwen4RunLines::held(pinned) +
                            "\"");
        }
        if (row.decodePasses <= 0) found.push_back("no decode pass");
        if (row.countedPerPass != plan->readBytesPerToken) {
            found.push_back("counted " + std::to_string(row.countedPerPass) + " B per decode pass against the " +
                            std::to_string(plan->readBytesPerToken) + " B the plan projects");
        }
        if (row.reportedPerPass != row.countedPerPass) {
            found.push_back("reported " + std::to_string(row.reportedPerPass.value_or(0)) +
                            " B per decode pass against the counted " + std::to_string(row.countedPerPass));
        }
        if (!row.budgetRespected) found.push_back("the run says it passed its budget");
        return found;
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const std::string& line : lines) text << line << "\n";
    return text.str();
}

TEST_F(Qwen4PinnedRunTable, EachBudgetRunsItsRungAndReadsWhatThePlanProjects) {
    const Qwen4ByteCensus& census = ladder().census;
    const std::uint64_t model =
        census.layerDenseBytes + census.finalMixerBytes + census.headBytes + census.routedExpertBytes;
    const std::uint64_t floor = need(Qwen4MemoryRung::floor);
    const std::uint64_t dense = need(Qwen4MemoryRung::layerDense);
    const std::uint64_t denseAndHead = need(Qwen4MemoryRung::layerDenseAndHead);
    const std::uint64_t everything = need(Qwen4MemoryRung::everything);
    ASSERT_LT(floor, dense);
    ASSERT_LT(dense, denseAndHead);
    ASSERT_LT(denseAndHead, everything);

    // One byte below the floor's need: refused before anything is read.
    const RunRow refused = run(floor - 1);
    EXPECT_NE(refused.error.find("needs at least " + std::to_string(floor) + " B at the floor rung"), std::string::npos)
        << refused.error;

    struct Case {
        const char* name;
        std::uint64_t budget;
        Qwen4MemoryRung rung;
    };
    const std::vector<Case> cases{
        {"at the floor", floor, Qwen4MemoryRung::floor},
        {"one byte below the layers' dense", dense - 1, Qwen4MemoryRung::floor},
        {"at the layers' dense", dense, Qwen4MemoryRung::layerDense},
        {"at the layers' dense and the head", denseAndHead, Qwen4MemoryRung::layerDenseAndHead},
        {"one byte below everything", everything - 1, Qwen4MemoryRung::layerDenseAndHead},
        {"at everything", everything, Qwen4MemoryRung::everything},
        {"everything and twice the model", everything + 2 * model, Qwen4MemoryRung::everything},
        {"6 GiB", sixGiB, Qwen4MemoryRung::everything},
    };
    std::optional<std::uint64_t> previous;
    bool fell = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", budget " + std::to_string(c.budget));
        const std::optional<Qwen4MemoryPlan> plan = planAt(c.budget);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->rung, c.rung);
        const RunRow row = run(c.budget);
        EXPECT_EQ(joined(departures(row, c.budget)), "");
        if (previous) {
            EXPECT_LE(row.countedPerPass, *previous) << "a larger budget read more";
            if (!fell && plan->rung != Qwen4MemoryRung::floor) {
                EXPECT_LT(row.countedPerPass, *previous) << "the first rung that pins reads no less";
                fell = true;
            }
        }
        previous = row.countedPerPass;
        if (plan->rung == Qwen4MemoryRung::everything) {
            // Every weight resident: a later token reads its embedding row and n-gram pages alone.
            EXPECT_EQ(row.countedPerPass, census.embeddingReadBytesPerToken());
            EXPECT_EQ(row.countedExpertPerPass, 0u);
        } else {
            EXPECT_GT(row.countedExpertPerPass, 0u) << "below everything the routed experts stream";
        }
    }
    EXPECT_TRUE(fell);
}

// A pin left out with the plan's line unchanged: where the plan's read arena has no room for what
// now streams the model refuses to open, saying so; where it has, the counters show the bytes.
TEST_F(Qwen4PinnedRunTable, ARunnerThatLeavesAPinOutIsRefusedOrCaughtByTheCounters) {
    struct Case {
        const char* name;
        Qwen4MemoryRung rung;
        std::function<Qwen4Residency(Qwen4Residency)> residency;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"the layers' dense left out", Qwen4MemoryRung::layerDense,
         [](Qwen4Residency r) {
             r.pinsLayerDense = false;
             return r;
         },
         "the read pipeline's arena holds "},
        {"the head left out", Qwen4MemoryRung::layerDenseAndHead,
         [](Qwen4Residency r) {
             r.pinsHead = false;
             return r;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t budget = need(c.rung);
        ASSERT_EQ(joined(departures(run(budget), budget)), "") << "the honest run carries its plan out";
        const RunRow faulty = run(budget, c.residency);
        EXPECT_NE(joined(departures(faulty, budget)), "");
        if (!c.refusal.empty()) {
            EXPECT_NE(faulty.error.find(c.refusal), std::string::npos) << faulty.error;
            continue;
        }
        ASSERT_EQ(faulty.error, "");
        EXPECT_GT(faulty.countedPerPass, planAt(budget)->readBytesPerToken)
            << "the counters see the pin that is not there";
    }
}

}  // namespace qwen4pinnedruntable
}  // namespace corvane
