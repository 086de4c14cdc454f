// The V4 stated scale held to its budget by the kernel's high-water mark: a block touched and freed
// inside a pass past the budget, between two samples, stops the run with budgetExceeded by that mark
// though no sample sees it; windows and geometries too wide for the budget (or for 64 bits) are
// refused before any pass with the rule named; and over the generated artifact, a table of (prompt
// length, budget) cases around what each turn needs by its own refusal, each either refused before
// any weight byte is read or run with the kernel's mark of its own process within the budget.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "deepseek-v4/runner/tests/BoundV4Artifact.hpp"
#include "deepseek-v4/runner/tests/DeepSeekV4EngineRig.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "platform/testing/CaseInItsOwnProcess.hpp"
#include "platform/testing/ResidentMark.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {
// The names here are this file's own within the folder's unity batches.
namespace statedbudget {

namespace fs = std::filesystem;
using testing::EngineRig;
using testing::errorText;
using testing::FakeV4Script;

void touchAndFree(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 0x5A, bytes);
    ::munmap(block, bytes);
}

std::uint64_t residentNow() { return readProcessStatus().value_or(ProcessStatus{}).residentBytes.value_or(0); }

// MARK: - A block past the budget inside a pass

TEST(DeepSeekV4StatedBudget, ABlockPastTheBudgetInsideAPassStopsTheRunByTheKernelMark) {
    if (testing_support::sanitizedBuild) GTEST_SKIP() << "shadow memory grows with every touched page";
    // Far above the stated price (resident now, a few KiB of state, the runtime allowance), far
    // below what the block takes the process to.
    const std::uint64_t declared = residentNow() + (64u << 20);
    const std::size_t blockBytes = 128u << 20;
    FakeV4Script script;
    script.afterLayer = [&](std::int64_t pass, std::int64_t layer) {
        // After layer 1's sample of the prefill, before layer 2's.
        if (pass == 0 && layer == 1) touchAndFree(blockBytes);
    };
    EngineRig rig(script, {1, 2, 3}, 4, declared, false, true);
    const auto thrown = rig.runToEnd();
    const RunPeak peak = rig.engine->runPeak();
    if (!peak.isKernelMark()) GTEST_SKIP() << "the kernel's high-water mark could not be reset: " << *peak.note;
    ASSERT_TRUE(rig.engine->statedMemoryPlan());
    EXPECT_LE(rig.engine->statedMemoryPlan()->requiredBytes, declared);
    ASSERT_TRUE(rig.cancellation->overBudgetPeak());
    EXPECT_GT(*rig.cancellation->overBudgetPeak(), declared);
    EXPECT_GE(*rig.cancellation->overBudgetPeak(), blockBytes);
    EXPECT_LE(peak.sampledBytes, declared) << "the samples saw the block, so the test shows nothing";
    EXPECT_EQ(rig.engine->tokenIDs().size(), 1u) << "the run went on past the prefill";
    const auto outcome = rig.cancellation->outcome(thrown, declared);
    ASSERT_EQ(outcome.kind, DeepSeekV4RunOutcome::Kind::failed);
    EXPECT_EQ(errorText(outcome.error),
              RunError::describe(RunError::BudgetExceeded{*rig.cancellation->overBudgetPeak(), declared}));
}

// MARK: - Geometries too wide for the budget

// Valid configurations (heads of 512, as the released model's) whose full window no budget of 1 GiB
// holds, and one whose price leaves 64 bits: each refused before any pass, with its rule.
TEST(DeepSeekV4StatedBudget, WindowsTooWideForTheBudgetAreRefusedBeforeAnyPass) {
    struct Case {
        const char* name;
        std::int64_t window;
        std::int64_t headDimension;
        const char* rule;
    };
    const std::int64_t widest = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {
        {"a window of 600,000", 600'000, 512, "this prompt cannot be used: the prompt of 3 tokens"},
        {"a window of 10^6", 1'000'000, 512, "this prompt cannot be used: the prompt of 3 tokens"},
        {"a window of 2^31 - 1, the position limit", widest, 512, "this prompt cannot be used: the prompt of 3 tokens"},
        {"a state past 64 bits", widest, std::int64_t{1} << 40, "exceed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeV4Script script;
        script.maximumPositions = c.window;
        script.editConfiguration = [&](nlohmann::json& document) {
            document["sliding_window"] = c.window;
            document["max_position_embeddings"] = c.window;
            document["head_dim"] = c.headDimension;
        };
        EngineRig rig(script, {1, 2, 3}, 4, std::uint64_t{1} << 30);
        const std::string text = errorText(rig.runToEnd());
        EXPECT_NE(text.find(c.rule), std::string::npos) << text;
        EXPECT_NE(text.find(c.headDimension == 512 ? "against the budget of 1.0 GiB (1073741824 bytes)" : "UInt64.max"),
                  std::string::npos)
            << text;
        EXPECT_EQ(rig.counters->passes, 0);
        EXPECT_TRUE(rig.drain().empty());
    }
}

// MARK: - The (prompt length, budget) table over the generated artifact

struct V4StatedRun {
    std::string error;
    bool accepted = false;
    std::uint64_t weightBytes = 0;  // dense and routed, from the payload flow
    std::optional<RunSummary> summary;
};

constexpr std::int64_t tableNewTokens = 2;

V4StatedRun statedRun(const v4runnertest::BoundV4Artifact& artifact, const std::vector<std::int64_t>& prompt,
                      std::uint64_t budget) {
    DeepSeekV4DecodeRunnerOptions options;
    options.uncachedReads = true;
    options.engineSettings.logitsDump = nullptr;
    options.engineSettings.capturesEnvironment = false;
    auto runner = std::make_unique<DeepSeekV4DecodeRunner>(DeepSeekV4RunnerScale::stated(0, 8), nullptr, options);
    RunRequest request;
    request.model = ModelID::deepseekV4Flash;
    request.artifact = artifact.reference();
    request.prompt = Prompt::tokenIDs(prompt);
    request.memoryBudgetBytes = budget;
    request.maximumNewTokens = tableNewTokens;
    // A fixed buffer cache: by default it follows the budget, and so would the price.
    request.knobs.mlxCacheLimitBytes = std::int64_t{4} << 20;
    V4StatedRun run;
    RunSession session = runner->start(request);
    try {
        while (auto event = session.events.next()) {
            if (event->as<RunEvent::Accepted>()) run.accepted = true;

            if (const auto* finished = event->as<RunEvent::Finished>()) run.summary = finished->summary;
        }
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    if (session.payloadFlow) {
        while (const auto sample = session.payloadFlow->next()) {
            run.weightBytes += sample->deterministicBytes + sample->expertBytes;
        }
    }
    runner.reset();  // joins the decode thread
    return run;
}

// The ids 1 + (7i + 3) mod 500: below the tiny vocabulary's structural ids.
std::vector<std::int64_t> promptOf(std::int64_t tokens) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < tokens; ++i) ids.push_back(1 + (7 * i + 3) % 500);
    return ids;
}

struct TurnNeed {
    std::uint64_t bytes = 0;
    std::string failure;  // empty when the need was found
};

// What a turn of `prompt` needs at this process's resident size, read from its own refusals: under a
// budget below everything it is refused for the run's reservation ("requires at least R"); at the
// reservation, by the stated price of its length ("needs X (N bytes)"). The first runs of a process
// leave a little more resident, which a reservation may then no longer hold: it is asked again.
// None reads a weight.
TurnNeed turnNeed(const v4runnertest::BoundV4Artifact& artifact, const std::vector<std::int64_t>& prompt) {
    static const std::regex reservation(R"(requires at least (\d+))");
    static const std::regex price(R"(needs [^(]*\((\d+) bytes\))");
    std::uint64_t budget = 1u << 20;
    std::string last;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const V4StatedRun probe = statedRun(artifact, prompt, budget);
        std::smatch match;
        if (std::regex_search(probe.error, match, price)) return {std::stoull(match[1].str()), ""};
        if (!std::regex_search(probe.error, match, reservation))
            return {0, "not refused with a figure: " + probe.error};
        budget = std::stoull(match[1].str());
        last = probe.error;
    }
    return {0, "never refused by its price: " + last};
}

using testing_support::BudgetCase;

// One case: the turn's need read from its refusals, then the case's run with the kernel's mark reset
// as it starts; "ok", or what went wrong.
std::string budgetCaseVerdict(const BudgetCase& c) {
    const fs::path location = fs::temp_directory_path() / ("v4-stated-budget-" + std::to_string(::getpid()));
    const v4runnertest::BoundV4Artifact artifact = v4runnertest::makeBoundV4Artifact(location);
    const std::vector<std::int64_t> prompt = promptOf(c.promptTokens);
    const TurnNeed need = turnNeed(artifact, prompt);
    if (!need.failure.empty()) return need.failure;
    const std::uint64_t budget = c.budgetFor(need.bytes);
    if (!testing_support::resetResidentMark()) return "the kernel's high-water mark could not be reset";
    const V4StatedRun run = statedRun(artifact, prompt, budget);
    const std::uint64_t mark = testing_support::residentMarkBytes().value_or(0);
    fs::remove_all(location);
    std::ostringstream wrong;
    if (c.refused) {
        if (run.error.empty()) return "a turn past its budget ran";
        if (run.accepted) wrong << "a refused run was accepted; ";
        if (run.weightBytes != 0) wrong << run.weightBytes << " weight bytes were read before the refusal; ";
        if (run.error.find("the prompt of " + std::to_string(c.promptTokens) + " tokens") == std::string::npos ||
            run.error.find("against the budget of " + formatByteCount(budget) + " (" + std::to_string(budget) +
                           " bytes)") == std::string::npos) {
            wrong << "the refusal does not state the turn and the budget; ";
        }
        if (!wrong.str().empty()) wrong << run.error;
    } else {
        if (!run.error.empty()) return "refused: " + run.error;
        if (mark > budget) wrong << "the kernel's mark reached " << mark << " bytes, past the budget; ";
        if (!run.summary || !run.summary->budgetRespected || run.summary->peakFootprintBytes > budget) {
            wrong << "the run says it passed its budget; ";
        }
        if (!wrong.str().empty()) wrong << "budget " << budget;
    }
    const std::string text = wrong.str();
    return text.empty() ? "ok" : text;
}

class V4StatedBudgetTable : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(V4StatedBudgetTable, EachTurnIsRefusedBeforeAnyReadOrRunsWithinItsBudget) {
    const BudgetCase& c = GetParam();
    testing_support::expectBudgetVerdictInItsOwnProcess([&] { return budgetCaseVerdict(c); });
}

// The artifact's positions stop at 512: the long prompt leaves room for its reply. A prompt of 250
// tokens just above its need is where the allocator held most beside the pass (freed blocks of one
// layer kept into the next).
INSTANTIATE_TEST_SUITE_P(Cases, V4StatedBudgetTable,
                         ::testing::Values(BudgetCase{"ShortPromptFarAboveItsNeed", 16, 4.0, 0, false},
                                           BudgetCase{"LongPromptJustAboveItsNeed", 500, 1.0, 4 << 20, false},
                                           BudgetCase{"LongPromptAtTwiceItsNeed", 500, 2.0, 0, false},
                                           BudgetCase{"MidPromptJustAboveItsNeed", 250, 1.0, 4 << 20, false},
                                           BudgetCase{"LongPromptJustBelowItsNeed", 500, 1.0, -1, true}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

}  // namespace statedbudget
}  // namespace
}  // namespace corvane
