// A stated-scale run against its budget: the peak it reports is the kernel's high-water mark over
// the run (a block touched and freed inside a layer past the budget, between two samples, makes the
// run report that it passed its budget though no sample sees it), a second run beside an open one
// reports a sampled peak and says why, a table of prompts of growing length at one budget either
// runs under the budget or is refused before any weight is read with the longest reply that fits,
// and a table of (prompt length, budget) cases around what each turn needs, by its own refusal,
// each in a process of its own and held to the kernel's mark of that process.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>

#include "kimi-k3/admission/K3ManifestFloor.hpp"
#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "kimi-k3/runner/tests/K3RunnerTestArtifact.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "platform/testing/CaseInItsOwnProcess.hpp"
#include "platform/testing/ResidentMark.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

// The runner's test artifact, generated once per build tree and shared read-only by every process
// (each case of the budget table runs in a process of its own).
struct BudgetHonestyArtifact {
    std::filesystem::path folder;
    TinyK3Config config;

    std::string layersDirectory() const { return (folder / "layers").string(); }
    K3RunArtifact resolution() const {
        K3RunArtifact resolved;
        resolved.translatedDirectory = layersDirectory();
        resolved.globalsDirectory = folder / "globals";
        resolved.config = config;
        resolved.configOrigin = "test";
        return resolved;
    }
};

const BudgetHonestyArtifact& budgetHonestyArtifact() {
    static const BudgetHonestyArtifact instance = [] {
        const TinyK3Config config = testing::runnerTestConfig(64);
        const std::filesystem::path folder = testing_support::cachedTestArtifact(
            {"k3-runner-budget", "translated seed 7, runner test config of 64 ids, routed layers 1-3 of 1024 rows"},
            [&](const std::filesystem::path& out) {
                const testing::TranslatedArtifact written(out.string(), config,
                                                          testing::runnerTestArtifactOptions(config));
            });
        return BudgetHonestyArtifact{folder, config};
    }();
    return instance;
}

struct BudgetHonestyOutcome {
    std::vector<RunEvent> events;
    std::string error;
    nlohmann::json record;
    // Each admission decision of the run, with the weight bytes read when it was taken.
    std::vector<K3RunCheckpoint> admissions;

    bool accepted() const {
        for (const RunEvent& event : events) {
            if (event.as<RunEvent::Accepted>()) return true;
        }
        return false;
    }
};

// One stated-scale run of `prompt` under `budget`, with a hook on the decode thread.
BudgetHonestyOutcome budgetHonestyRun(const std::vector<std::int64_t>& prompt, std::uint64_t budget,
                                      std::int64_t newTokens, const std::filesystem::path& work,
                                      std::function<void(const K3RunCheckpoint&)> hook = {}, RunKnobs knobs = {}) {
    K3DecodeRunnerOptions options;
    options.resolver = [](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
        return budgetHonestyArtifact().resolution();
    };
    const auto admissions = std::make_shared<std::pair<std::mutex, std::vector<K3RunCheckpoint>>>();
    options.testHook = [hook = std::move(hook), admissions](const K3RunCheckpoint& checkpoint) {
        if (checkpoint.kind == K3RunCheckpoint::Kind::admission) {
            std::lock_guard guard(admissions->first);
            admissions->second.push_back(checkpoint);
        }
        if (hook) hook(checkpoint);
    };
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 64), K3DecodeRunner::Container::raw, options);
    RunRequest request;
    request.model = ModelID{"kimi-k3"};
    request.artifact.root = budgetHonestyArtifact().folder;
    request.prompt = Prompt::tokenIDs(prompt);
    request.memoryBudgetBytes = budget;
    request.maximumNewTokens = newTokens;
    request.workingDirectory = work;
    request.knobs = knobs;
    RunSession session = runner.start(request);
    BudgetHonestyOutcome outcome;
    try {
        while (auto event = session.events.next()) outcome.events.push_back(std::move(*event));
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    {
        std::lock_guard guard(admissions->first);
        outcome.admissions = admissions->second;
    }
    if (!outcome.events.empty()) {
        const RunSummary* summary = nullptr;
        if (const auto* f = outcome.events.back().as<RunEvent::Finished>()) summary = &f->summary;
        if (summary && summary->resultJSON) {
            outcome.record = nlohmann::json::parse(summary->resultJSON->begin(), summary->resultJSON->end());
        }
    }
    return outcome;
}

void touchAndFreeBudgetHonestySpike(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 0x5A, bytes);
    ::munmap(block, bytes);
}

// The exact bytes a refusal says its turn needs ("needs X (N bytes)"), and whether it was refused on
// the part of the floor known before the manifests ("needs at least X (N bytes)").
struct StatedNeed {
    std::uint64_t bytes = 0;
    bool partial = false;
};

std::optional<StatedNeed> statedNeed(const std::string& refusal) {
    static const std::regex figure(R"(needs (at least )?[^(]*\((\d+) bytes\))");
    std::smatch match;
    if (!std::regex_search(refusal, match, figure)) return std::nullopt;
    return StatedNeed{std::stoull(match[2].str()), match[1].matched};
}

struct TurnNeed {
    std::uint64_t bytes = 0;
    std::string failure;  // empty when the need was found
};

// What a turn of `prompt` and `newTokens` needs at this process's resident size, read from its own
// refusals: under a budget below everything it is refused on the part of the floor known before
// the manifests, which the refusal states; 1 MiB above that part, on the whole floor the manifests
// give. The first runs of a process leave a little more resident (threads, the allocator's arenas),
// which the part then known may no longer hold: that part is read again. None reads a weight.
// With `anAdmittingBudgetWillDo`, a probe the runner admits after the first refusal (the process's
// resident size fell between the two, so the whole floor fit) gives its budget as the need: enough for
// a caller that only wants a budget the turn fits in.
TurnNeed turnNeed(const std::vector<std::int64_t>& prompt, std::int64_t newTokens, const std::filesystem::path& work,
                  bool anAdmittingBudgetWillDo = false) {
    std::uint64_t budget = 1u << 20;
    std::string last;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const BudgetHonestyOutcome probe =
            budgetHonestyRun(prompt, budget, newTokens, work / ("probe" + std::to_string(attempt)));
        const auto need = statedNeed(probe.error);
        if (!need && anAdmittingBudgetWillDo && attempt > 0 && probe.error.empty()) return {budget, ""};
        if (!need) {
            return {0, "probe " + std::to_string(attempt) + " at a budget of " + std::to_string(budget) +
                           " bytes was not refused with its need: " + probe.error};
        }
        if (!need->partial) return {need->bytes, ""};
        budget = need->bytes + (1u << 20);
        last = probe.error;
    }
    return {0, "never refused on the whole floor: " + last};
}

// A block touched and freed inside a layer, past what the turn was admitted with: the samples never
// see it, the kernel's mark does, and the run reports that it passed its budget, by that mark.
TEST(K3BudgetHonesty, APeakInsideALayerPastTheBudgetIsReportedThoughNoSampleSeesIt) {
    // A sanitizer's shadow memory grows the samples past a budget priced without it.
    if (testing_support::sanitizedBuild) GTEST_SKIP() << "shadow memory grows with every touched page";
    const std::vector<std::int64_t> prompt{3, 1, 4, 1, 5};
    TemporaryFolder work;
    const TurnNeed need = turnNeed(prompt, 2, work.file("probe"), /*anAdmittingBudgetWillDo=*/true);
    ASSERT_EQ(need.failure, "");
    const std::uint64_t budget = need.bytes + (16u << 20);
    const auto resident = readProcessStatus().value_or(ProcessStatus{}).residentBytes.value_or(0);
    ASSERT_GT(budget, resident);
    // Whatever the run holds besides, the block alone takes the process past the budget.
    const std::size_t spikeBytes = budget - resident + (64u << 20);
    const BudgetHonestyOutcome outcome =
        budgetHonestyRun(prompt, budget, 2, work.file("run"), [spikeBytes](const K3RunCheckpoint& c) {
            // Inside the prefill, after layer 1's work and before the sample that ends the layer.
            if (c.kind == K3RunCheckpoint::Kind::layerCompleted && c.pass == 0 && c.layer == 1) {
                touchAndFreeBudgetHonestySpike(spikeBytes);
            }
        });
    ASSERT_TRUE(outcome.error.empty()) << outcome.error << " (budget " << budget << ")";
    ASSERT_TRUE(outcome.record.is_object());
    if (outcome.record["peakFootprintSource"] != "VmHWM") {
        GTEST_SKIP() << "the kernel's high-water mark could not be reset: "
                     << outcome.record.value("peakFootprintNote", "");
    }
    const auto peak = outcome.record["peakFootprintBytes"].get<std::uint64_t>();
    const auto sampled = outcome.record["sampledPeakFootprintBytes"].get<std::uint64_t>();
    const std::string figures = "peak " + std::to_string(peak) + ", sampled " + std::to_string(sampled) + ", budget " +
                                std::to_string(budget) + ", block " + std::to_string(spikeBytes);
    EXPECT_GE(peak, spikeBytes) << figures;
    EXPECT_LE(sampled, budget) << "the samples saw the block, so the test shows nothing: " << figures;
    EXPECT_GT(peak, budget) << figures;
    EXPECT_FALSE(outcome.record["budgetRespected"].get<bool>());
    const auto* finished = outcome.events.back().as<RunEvent::Finished>();
    ASSERT_NE(finished, nullptr);
    EXPECT_FALSE(finished->summary.budgetRespected);
    EXPECT_EQ(finished->summary.peakFootprintBytes, peak);
    EXPECT_EQ(outcome.record["telemetry"]["peakFootprintBytes"].get<std::uint64_t>(), peak);
}

TEST(K3BudgetHonesty, ARunBesideAnOpenRunReportsASampledPeakAndSaysWhy) {
    TemporaryFolder work;
    std::mutex lock;
    std::condition_variable changed;
    bool firstOpen = false;
    bool secondDone = false;
    std::thread first([&] {
        const BudgetHonestyOutcome outcome =
            budgetHonestyRun({3, 1, 4}, std::uint64_t{1} << 40, 1, work.file("first"), [&](const K3RunCheckpoint& c) {
                if (c.kind != K3RunCheckpoint::Kind::beforeOpening) return;
                std::unique_lock guard(lock);
                firstOpen = true;
                changed.notify_all();
                changed.wait(guard, [&] { return secondDone; });
            });
        EXPECT_TRUE(outcome.error.empty()) << outcome.error;
    });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return firstOpen; });
    }
    const BudgetHonestyOutcome second = budgetHonestyRun({3, 1, 4}, std::uint64_t{1} << 40, 1, work.file("second"));
    {
        std::lock_guard guard(lock);
        secondDone = true;
        changed.notify_all();
    }
    first.join();
    ASSERT_TRUE(second.error.empty()) << second.error;
    EXPECT_EQ(second.record["peakFootprintSource"], "sampled");
    EXPECT_NE(second.record["peakFootprintNote"].get<std::string>().find("another run shares this process's memory"),
              std::string::npos);
    EXPECT_EQ(second.record["peakFootprintBytes"], second.record["sampledPeakFootprintBytes"]);
}

struct PromptLengthCase {
    std::string name;
    std::int64_t promptTokens = 0;
};

void PrintTo(const PromptLengthCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::int64_t> budgetHonestyPrompt(std::int64_t tokens) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(tokens));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>((i * 7 + 3) % 60);
    return ids;
}

// The budget of the table: what the shortest prompt's run stated as its floor, plus the working
// reserve of a 400-id prompt, so that prompts of up to 200 ids fit whatever the process's resident
// size does between runs, and those of 1,000 ids and more do not.
std::uint64_t promptTableBudget() {
    static const std::uint64_t budget = [] {
        TemporaryFolder work;
        const BudgetHonestyOutcome probe =
            budgetHonestyRun(budgetHonestyPrompt(5), std::uint64_t{1} << 40, 2, work.file("probe"));
        const TinyK3Config config = budgetHonestyArtifact().config;
        return probe.record.value("statedFloorBytes", std::uint64_t{0}) +
               K3StatedRunBudget::workingReserve(K3GenerationStateMemory::init(config), config, 400, 2);
    }();
    return budget;
}

class K3PromptLengthTable : public ::testing::TestWithParam<PromptLengthCase> {};

TEST_P(K3PromptLengthTable, EachPromptRunsUnderTheBudgetOrIsRefusedBeforeAnyWeightIsRead) {
    const std::uint64_t budget = promptTableBudget();
    ASSERT_GT(budget, 0u);
    TemporaryFolder work;
    const std::int64_t tokens = GetParam().promptTokens;
    const BudgetHonestyOutcome outcome = budgetHonestyRun(budgetHonestyPrompt(tokens), budget, 2, work.file("run"));
    if (outcome.error.empty()) {
        ASSERT_TRUE(outcome.record.is_object());
        EXPECT_LE(outcome.record["peakFootprintBytes"].get<std::uint64_t>(), budget)
            << "source " << outcome.record["peakFootprintSource"] << ", reserve "
            << outcome.record["workingReserveBytes"] << ", floor " << outcome.record["statedFloorBytes"];
        EXPECT_TRUE(outcome.record["budgetRespected"].get<bool>());
        EXPECT_LT(tokens, 1000) << "a prompt far longer than the budget allows ran";
        for (const K3RunCheckpoint& admission : outcome.admissions) EXPECT_FALSE(admission.refused);
    } else {
        EXPECT_FALSE(outcome.accepted()) << "a refused run was accepted";
        EXPECT_TRUE(outcome.events.empty()) << "a refused run sent events";
        EXPECT_NE(outcome.error.find("this prompt of " + std::to_string(tokens) + " tokens needs "), std::string::npos)
            << outcome.error;
        ASSERT_FALSE(outcome.admissions.empty()) << outcome.error;
        EXPECT_TRUE(outcome.admissions.back().refused);
        EXPECT_EQ(outcome.admissions.back().weightBytesRead, 0u) << "the refusal came after a weight was read";
        const bool named = outcome.error.find("the budget allows at most ") != std::string::npos ||
                           outcome.error.find("shorten the conversation") != std::string::npos;
        EXPECT_TRUE(named) << outcome.error;
        EXPECT_GT(tokens, 200) << "a prompt the budget allows was refused: " << outcome.error;
    }
}

INSTANTIATE_TEST_SUITE_P(GrowingPrompts, K3PromptLengthTable,
                         ::testing::Values(PromptLengthCase{"FiveIds", 5}, PromptLengthCase{"FortyIds", 40},
                                           PromptLengthCase{"TwoHundredIds", 200},
                                           PromptLengthCase{"OneThousandIds", 1000},
                                           PromptLengthCase{"FourThousandIds", 4000}),
                         [](const ::testing::TestParamInfo<PromptLengthCase>& info) { return info.param.name; });

// Read-ahead on everywhere it can be (the next layer's dense tensors staged, every expert read of a
// projection in each reader's window, two reads in flight per reader) at a budget just above the
// floor those knobs state: the run is admitted and its kernel-measured peak stays within the budget.
TEST(K3BudgetHonesty, ReadAheadAtABudgetJustAboveTheFloorStaysWithinIt) {
    RunKnobs knobs;
    knobs.deterministicReadAheadLayers = 1;
    knobs.queueDepth = 2;
    knobs.expertReadAhead = std::max<std::int64_t>(3, budgetHonestyArtifact().config.numExpertsPerToken);
    TemporaryFolder work;
    // The same prompt and reply under a budget far above: the floor and the working reserve they state.
    const BudgetHonestyOutcome probe =
        budgetHonestyRun(budgetHonestyPrompt(40), std::uint64_t{1} << 40, 3, work.file("probe"), {}, knobs);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    // 8 MiB above them: the floor counts the process's resident size at the start of a run, which
    // may move a little between the two runs.
    const std::uint64_t budget = probe.record.value("statedFloorBytes", std::uint64_t{0}) +
                                 probe.record.value("workingReserveBytes", std::uint64_t{0}) + (8u << 20);
    const BudgetHonestyOutcome outcome =
        budgetHonestyRun(budgetHonestyPrompt(40), budget, 3, work.file("run"), {}, knobs);
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    ASSERT_TRUE(outcome.record.is_object());
    if (outcome.record["peakFootprintSource"] != "VmHWM") {
        GTEST_SKIP() << "the kernel's high-water mark could not be reset: " << outcome.record["peakFootprintSource"];
    }
    EXPECT_LE(outcome.record["peakFootprintBytes"].get<std::uint64_t>(), budget)
        << "reserve " << outcome.record["workingReserveBytes"] << ", floor " << outcome.record["statedFloorBytes"];
    EXPECT_TRUE(outcome.record["budgetRespected"].get<bool>());
}

// A budget the part of the floor known before the manifests leaves room in, but the whole floor
// (the widest layer twice and the expert pool, measured from the manifests) does not: the turn is
// refused with the whole floor's figures, and no weight byte (not even the final norm vectors) was
// read when it was.
TEST(K3BudgetHonesty, ATurnOnlyTheWholeFloorRefusesIsRefusedBeforeAnyWeightByte) {
    const TinyK3Config config = budgetHonestyArtifact().config;
    TemporaryFolder work;
    // The widest layer and the read arena (a token's routed reads of a layer, two layers' dense
    // reads) outweigh the few MiB the process's resident size moves from run to run (heap its
    // threads keep after a run).
    RunKnobs knobs;
    const std::vector<std::int64_t> prompt = budgetHonestyPrompt(40);
    // The floor counts the process's resident memory at the start of a run. The refused run starts
    // after a run's teardown, so the probe does too: a first run settles what the process keeps.
    const BudgetHonestyOutcome settling =
        budgetHonestyRun(prompt, std::uint64_t{1} << 40, 2, work.file("settling"), {}, knobs);
    ASSERT_TRUE(settling.error.empty()) << settling.error;
    const BudgetHonestyOutcome probe =
        budgetHonestyRun(prompt, std::uint64_t{1} << 40, 2, work.file("probe"), {}, knobs);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    ASSERT_EQ(probe.admissions.size(), 2u);
    for (const K3RunCheckpoint& admission : probe.admissions) EXPECT_EQ(admission.weightBytesRead, 0u);
    const std::uint64_t widest = K3ManifestFloor::measure(budgetHonestyArtifact().layersDirectory(), config,
                                                          ExpertFetchGranularity::perExpert, std::nullopt, nullptr)
                                     .widestResidentLayerBytes;
    const std::uint64_t weightPart = 2 * widest + probe.record["expertPoolBudgetBytes"].get<std::uint64_t>();
    ASSERT_GT(weightPart, 8u << 20) << "too narrow a gap to place the budget in";
    const std::uint64_t reserve =
        K3StatedRunBudget::workingReserve(K3GenerationStateMemory::init(config), config, 40, 2);
    // Half the weight part below what the probe's floor needs: the resident size may move by less.
    const std::uint64_t budget = probe.record["statedFloorBytes"].get<std::uint64_t>() + reserve - weightPart / 2;

    const BudgetHonestyOutcome refused = budgetHonestyRun(prompt, budget, 2, work.file("refused"), {}, knobs);
    EXPECT_TRUE(refused.events.empty()) << "a refused run sent events";
    EXPECT_NE(refused.error.find("this prompt of 40 tokens needs "), std::string::npos) << refused.error;
    EXPECT_EQ(refused.error.find("needs at least"), std::string::npos) << "refused on the partial floor";
    ASSERT_EQ(refused.admissions.size(), 2u) << refused.error;
    EXPECT_FALSE(refused.admissions[0].refused);
    EXPECT_TRUE(refused.admissions[1].refused);
    EXPECT_EQ(refused.admissions[1].weightBytesRead, 0u);
}

TEST(K3BudgetHonesty, ARefusalNamesTheLongestReplyThatStillFits) {
    const TinyK3Config config = budgetHonestyArtifact().config;
    const auto state = K3GenerationStateMemory::init(config);
    const std::uint64_t floor = 10u << 20;
    const std::uint64_t budget = floor + K3StatedRunBudget::workingReserve(state, config, 100, 40);
    EXPECT_EQ(K3StatedRunBudget::affordableNewTokens(budget, floor, state, config, 100, 64), 40);
    EXPECT_EQ(K3StatedRunBudget::affordableNewTokens(budget, floor, state, config, 100, 20), 20);
    EXPECT_EQ(K3StatedRunBudget::affordableNewTokens(floor, floor, state, config, 100, 64), 0);
    EXPECT_EQ(K3StatedRunBudget::refusal(100, 64, floor, 5u << 20, budget, 40),
              "this prompt of 100 tokens needs 15.0 MiB (15728640 bytes) with a reply of 64 tokens (floor 10.0 MiB + "
              "working reserve 5.0 MiB) against the budget of " +
                  formatByteCount(budget) + " (" + std::to_string(budget) +
                  " bytes); the budget allows at most 40 new tokens");
    EXPECT_NE(K3StatedRunBudget::refusal(100, 64, floor, 5u << 20, floor, 0).find("shorten the conversation"),
              std::string::npos);
}

// MARK: - The (prompt length, budget) table, each case in a process of its own

using testing_support::BudgetCase;

constexpr std::int64_t tableNewTokens = 2;

// One case: the turn's need read from its refusals, then the case's run with the kernel's mark reset
// as it starts; "ok", or what went wrong.
std::string budgetCaseVerdict(const BudgetCase& c) {
    TemporaryFolder work;
    const std::vector<std::int64_t> prompt = budgetHonestyPrompt(c.promptTokens);
    const TurnNeed need = turnNeed(prompt, tableNewTokens, work.file("probe"));
    if (!need.failure.empty()) return need.failure;
    const std::uint64_t budget = c.budgetFor(need.bytes);
    if (!testing_support::resetResidentMark()) return "the kernel's high-water mark could not be reset";
    const BudgetHonestyOutcome run = budgetHonestyRun(prompt, budget, tableNewTokens, work.file("run"));
    const std::uint64_t mark = testing_support::residentMarkBytes().value_or(0);
    std::ostringstream wrong;
    if (c.refused) {
        if (run.error.empty()) return "a turn past its budget ran";
        if (run.accepted() || !run.events.empty()) wrong << "a refused run was accepted; ";
        if (run.admissions.empty() || !run.admissions.back().refused) {
            wrong << "the refusal did not come from the admission; ";
        } else if (run.admissions.back().weightBytesRead != 0) {
            wrong << run.admissions.back().weightBytesRead << " weight bytes were read before the refusal; ";
        }
        if (run.error.find("this prompt of " + std::to_string(c.promptTokens) + " tokens needs ") ==
                std::string::npos ||
            run.error.find("against the budget of " + formatByteCount(budget) + " (" + std::to_string(budget) +
                           " bytes)") == std::string::npos) {
            wrong << "the refusal does not state the turn and the budget; ";
        }
        if (!wrong.str().empty()) wrong << run.error;
    } else {
        if (!run.error.empty()) return "refused: " + run.error;
        if (mark > budget) wrong << "the kernel's mark reached " << mark << " bytes, past the budget; ";
        if (!run.record.is_object() || run.record.value("peakFootprintSource", "") != "VmHWM") {
            wrong << "the run's peak is not the kernel's mark; ";
        } else if (!run.record["budgetRespected"].get<bool>() ||
                   run.record["peakFootprintBytes"].get<std::uint64_t>() > budget) {
            wrong << "the run says it passed its budget; ";
        }
        if (!wrong.str().empty()) wrong << "budget " << budget;
    }
    const std::string text = wrong.str();
    return text.empty() ? "ok" : text;
}

class K3StatedBudgetTable : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(K3StatedBudgetTable, EachTurnIsRefusedBeforeAnyReadOrRunsWithinItsBudget) {
    const BudgetCase& c = GetParam();
    testing_support::expectBudgetVerdictInItsOwnProcess([&] { return budgetCaseVerdict(c); });
}

INSTANTIATE_TEST_SUITE_P(Cases, K3StatedBudgetTable,
                         ::testing::Values(BudgetCase{"ShortPromptFarAboveItsNeed", 16, 4.0, 0, false},
                                           BudgetCase{"LongPromptJustAboveItsNeed", 1000, 1.0, 4 << 20, false},
                                           BudgetCase{"LongPromptAtTwiceItsNeed", 1000, 2.0, 0, false},
                                           BudgetCase{"LongPromptJustBelowItsNeed", 1000, 1.0, -1, true}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
