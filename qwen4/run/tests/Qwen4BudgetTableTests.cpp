// A Qwen4 turn under a budget, as the user states it: each (prompt length, budget) case is either
// refused before the model opens (no weight byte read, the refusal naming the turn and the budget)
// or runs with the kernel's high-water mark of the whole process within the budget; and an
// allocation a pass makes and frees between two budget checks is caught by the kernel's mark.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <variant>

#include "platform/testing/CaseInItsOwnProcess.hpp"
#include "qwen4/run/Qwen4RunEngine.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

using namespace qwen4runtesting;

// The chat's stated allowances: what the runtime needs beside the plan's own terms. Turns of one
// process share its priced holdings, as a chat's turns do, so that what the process holds moving a
// little between two turns leaves their price where it was.
Qwen4RunSettings statedSettings(
    const Tree& tree, std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>()) {
    Qwen4RunSettings settings = tree.settings(std::nullopt);
    settings.holdings = std::move(holdings);
    settings.policy.transientExecutionBytes = 32ull << 20;
    settings.policy.mlxCacheBytes = 32ull << 20;
    return settings;
}

struct TurnOutcome {
    bool accepted = false;
    bool opened = false;  // a "loading" phase: the model began reading weights
    std::optional<RunSummary> summary;
    std::optional<RunError> error;
};

TurnOutcome runTurn(RunRequest request, Qwen4RunSettings settings) {
    auto [events, continuation] = AsyncStream<RunEvent>::make();
    Qwen4RunEngine engine(std::move(request), RunHandleID::random(), std::move(settings),
                          qwen4runtesting::cancellationOver(std::make_shared<RunCancellationLatch>()), continuation,
                          std::chrono::system_clock::now());
    engine.execute();
    TurnOutcome outcome;
    try {
        while (auto event = events.next()) {
            if (const auto* p = event->as<RunEvent::Phase>()) {
                if (p->phase.detail.rfind("loading ", 0) == 0) outcome.opened = true;
            }
            if (event->as<RunEvent::Accepted>()) outcome.accepted = true;
            if (const auto* f = event->as<RunEvent::Finished>()) outcome.summary = f->summary;
        }
    } catch (const RunError& error) {
        outcome.error = error;
    }
    return outcome;
}

std::vector<std::int64_t> promptIDs(std::int64_t length) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < length; ++i) ids.push_back(3 + (i * 7) % (qwen4testing::tinyVocabulary - 8));
    return ids;
}

constexpr std::int64_t replyTokens = 3;

// What a turn of `promptTokens` needs at this process's resident size, read from its own refusal
// under a budget below everything: the floor plan at its reach with what the process holds
// ("requires at least N"); 0 when the refusal states none. Nothing is read of the weights.
std::uint64_t turnNeed(const Tree& tree, std::int64_t promptTokens,
                       std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>()) {
    RunRequest request = tree.request(promptIDs(promptTokens), 1u << 20);
    request.maximumNewTokens = replyTokens;
    const TurnOutcome probe = runTurn(request, statedSettings(tree, std::move(holdings)));
    static const std::regex need(R"(requires at least (\d+))");
    std::smatch match;
    const std::string text = probe.error ? probe.error->what() : "";
    if (!std::regex_search(text, match, need)) return 0;
    return std::stoull(match[1].str());
}

using testing_support::BudgetCase;

// One case: the turn's need read from its refusal in this process, then the turn with the kernel's
// mark reset as it starts: "ok", or what went wrong. The budget holds the whole process, so the
// mark is judged as it stands.
std::string caseVerdict(const Tree& tree, const BudgetCase& c) {
    const auto holdings = std::make_shared<PricedProcessHoldings>();
    const std::uint64_t need = turnNeed(tree, c.promptTokens, holdings);
    if (need == 0) return "the turn's refusal states no need";
    const std::uint64_t budget = c.budgetFor(need);
    RunRequest request = tree.request(promptIDs(c.promptTokens), budget);
    request.maximumNewTokens = replyTokens;
    if (!testing_support::resetResidentMark()) return "the kernel's high-water mark could not be reset";
    const TurnOutcome turn = runTurn(request, statedSettings(tree, holdings));
    const std::uint64_t mark = testing_support::residentMarkBytes().value_or(0);
    std::ostringstream wrong;
    if (c.refused) {
        if (!turn.error) return "a turn past its budget ran";
        if (turn.opened) wrong << "the model opened before the refusal; ";
        if (turn.accepted) wrong << "a refused turn was accepted; ";
        // Where the process grew past its held price since the probe, the budget may be below even
        // a one-position turn: the refusal then states the budget against that minimum.
        const std::string text = turn.error->what();
        const auto* below = std::get_if<RunError::BudgetBelowMinimum>(&turn.error->errorCase());
        const bool namesTurnAndBudget =
            text.find("this turn of " + std::to_string(c.promptTokens) + " prompt ids") != std::string::npos &&
            text.find("the budget of " + std::to_string(budget) + " B") != std::string::npos;
        const bool belowTheMinimum = below != nullptr && below->declared == budget && below->minimum > budget;
        if (!namesTurnAndBudget && !belowTheMinimum) wrong << "the refusal does not name the turn and the budget; ";
        if (!wrong.str().empty()) wrong << text;
    } else {
        if (turn.error) return std::string("refused: ") + turn.error->what();
        if (mark > budget) wrong << "the kernel's mark reached " << mark << " bytes, past the budget of " << budget;
        if (!turn.summary || !turn.summary->budgetRespected) wrong << "; the run says it passed its budget";
    }
    const std::string text = wrong.str();
    return text.empty() ? "ok" : text;
}

class Qwen4BudgetTable : public ::testing::TestWithParam<BudgetCase> {};

// Each case runs in a process of its own (the test program run again for that case alone), so that
// the kernel's high-water mark is the turn's alone: reset when the turn begins, read when it ends.
// A turn just above its need keeps 4 MiB, and one refused 2 MiB below it: a process's resident size
// moves between the need's probe and the case, and grows past a held price at once.
TEST_P(Qwen4BudgetTable, EachTurnIsRefusedBeforeTheModelOpensOrRunsWithinItsBudget) {
    const BudgetCase& c = GetParam();
    const Tree tree;
    testing_support::expectBudgetVerdictInItsOwnProcess([&] { return caseVerdict(tree, c); });
}

INSTANTIATE_TEST_SUITE_P(Cases, Qwen4BudgetTable,
                         ::testing::Values(BudgetCase{"ShortPromptFarAboveItsNeed", 8, 4.0, 0, false},
                                           BudgetCase{"LongPromptJustAboveItsNeed", 200, 1.0, 4 << 20, false},
                                           BudgetCase{"LongPromptAtTwiceItsNeed", 200, 2.0, 0, false},
                                           BudgetCase{"LongPromptTwoMiBBelowItsNeed", 200, 1.0, -(2 << 20), true}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

// A pass that maps and touches more than the whole budget inside its first layer and frees it
// before the layer ends: no footprint sample sees it, the kernel's mark does, and the next budget
// check stops the run with budgetExceeded. The same turn without the allocation runs, so the
// allocation alone is what passed the budget.
TEST(Qwen4BudgetSentryInAPass, AnAllocationFreedBetweenTwoChecksIsExceededThroughTheKernelMark) {
    if (testing_support::sanitizedBuild) GTEST_SKIP() << "shadow memory grows with every touched page";
    const Tree tree;
    constexpr std::uint64_t planted = 192ull << 20;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::uint64_t budget = turnNeed(tree, 8) + (48ull << 20);
            RunRequest request = tree.request(promptIDs(8), budget);
            request.maximumNewTokens = replyTokens;
            const TurnOutcome control = runTurn(request, statedSettings(tree));
            if (!control.summary) {
                std::fprintf(stderr, "the turn without the allocation failed: %s\n",
                             control.error ? control.error->what() : "no summary");
                std::_Exit(1);
            }
            Qwen4RunSettings settings = statedSettings(tree);
            bool plantedOnce = false;
            settings.layerObserver = [&plantedOnce](std::int64_t, const tensor::array&) {
                if (plantedOnce) return;
                plantedOnce = true;
                void* block = ::mmap(nullptr, planted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (block == MAP_FAILED) std::_Exit(3);
                std::memset(block, 0x5a, planted);
                ::munmap(block, planted);
            };
            const TurnOutcome turn = runTurn(request, settings);
            const auto* exceeded =
                turn.error ? std::get_if<RunError::BudgetExceeded>(&turn.error->errorCase()) : nullptr;
            if (!plantedOnce || exceeded == nullptr) {
                std::fprintf(stderr, "not stopped: %s\n", turn.error ? turn.error->what() : "the turn finished");
                std::_Exit(1);
            }
            // The kernel folds per-thread resident counters in batches, so a reading may trail a little.
            if (exceeded->peakBytes + (2ull << 20) < planted || exceeded->declaredBytes != budget) {
                std::fprintf(stderr, "charged %llu of budget %llu\n",
                             static_cast<unsigned long long>(exceeded->peakBytes),
                             static_cast<unsigned long long>(exceeded->declaredBytes));
                std::_Exit(1);
            }
            std::fprintf(stderr, "ok\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "ok");
}

}  // namespace
}  // namespace corvane
