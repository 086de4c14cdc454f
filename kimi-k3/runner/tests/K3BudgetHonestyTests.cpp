// A stated-scale run against its budget: the peak it reports is the kernel's high-water mark over
// the run (a block touched and freed inside a layer, between two samples, is in it though no sample
// sees it), a second run beside an open one reports a sampled peak and says why, and a table of
// prompts of growing length at one budget either runs under the budget or is refused before the run
// is accepted (before any weight is read) with the longest reply that fits.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include "kimi-k3/admission/K3ManifestFloor.hpp"
#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "kimi-k3/runner/tests/K3RunnerTestArtifact.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

struct BudgetHonestyArtifact {
    TemporaryFolder folder;
    testing::TranslatedArtifact artifact{folder.file("artifact"), testing::runnerTestConfig(64),
                                         testing::runnerTestArtifactOptions(testing::runnerTestConfig(64))};
};

const BudgetHonestyArtifact& budgetHonestyArtifact() {
    static const BudgetHonestyArtifact instance;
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
        return testing::runnerTestResolution(budgetHonestyArtifact().artifact);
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
    request.artifact.root = budgetHonestyArtifact().folder.file("artifact");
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

TEST(K3BudgetHonesty, APeakInsideALayerIsInTheReportedPeakThoughNoSampleSeesIt) {
    constexpr std::size_t spikeBytes = 160u << 20;
    TemporaryFolder work;
    const BudgetHonestyOutcome outcome =
        budgetHonestyRun({3, 1, 4, 1, 5}, std::uint64_t{1} << 40, 2, work.file("run"), [](const K3RunCheckpoint& c) {
            // Inside the prefill, after layer 1's work and before the sample that ends the layer.
            if (c.kind == K3RunCheckpoint::Kind::layerCompleted && c.pass == 0 && c.layer == 1) {
                touchAndFreeBudgetHonestySpike(spikeBytes);
            }
        });
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    ASSERT_TRUE(outcome.record.is_object());
    if (outcome.record["peakFootprintSource"] != "VmHWM") {
        GTEST_SKIP() << "the kernel's high-water mark could not be reset: "
                     << outcome.record.value("peakFootprintNote", "");
    }
    const auto peak = outcome.record["peakFootprintBytes"].get<std::uint64_t>();
    const auto sampled = outcome.record["sampledPeakFootprintBytes"].get<std::uint64_t>();
    EXPECT_GE(peak, spikeBytes);
    EXPECT_LT(sampled + spikeBytes / 2, peak) << "the samples saw the spike, so the test shows nothing";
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
        const TinyK3Config config = budgetHonestyArtifact().artifact.config();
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
    knobs.expertReadAhead = std::max<std::int64_t>(3, budgetHonestyArtifact().artifact.config().numExpertsPerToken);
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
    const TinyK3Config config = budgetHonestyArtifact().artifact.config();
    TemporaryFolder work;
    // A pool of many slots: the widest layer and the pool then outweigh by far the few MiB the
    // process's resident size moves from run to run (heap its threads keep after a run).
    RunKnobs knobs;
    knobs.expertReadAhead = 16;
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
    const std::uint64_t widest = K3ManifestFloor::measure(budgetHonestyArtifact().artifact.layersDirectory(), config,
                                                          FetchGranularity::perExpert, std::nullopt, nullptr)
                                     .widestResidentLayerBytes;
    const std::uint64_t weightPart = 2 * widest + probe.record["expertPoolBudgetBytes"].get<std::uint64_t>();
    ASSERT_GT(weightPart, 20u << 20) << "too narrow a gap to place the budget in";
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
    const TinyK3Config config = budgetHonestyArtifact().artifact.config();
    const auto state = K3GenerationStateMemory::init(config);
    const std::uint64_t floor = 10u << 20;
    const std::uint64_t budget = floor + K3StatedRunBudget::workingReserve(state, config, 100, 40);
    EXPECT_EQ(K3StatedRunBudget::affordableNewTokens(budget, floor, state, config, 100, 64), 40);
    EXPECT_EQ(K3StatedRunBudget::affordableNewTokens(budget, floor, state, config, 100, 20), 20);
    EXPECT_EQ(K3StatedRunBudget::affordableNewTokens(floor, floor, state, config, 100, 64), 0);
    EXPECT_EQ(K3StatedRunBudget::refusal(100, 64, floor, 5u << 20, budget, 40),
              "this prompt of 100 tokens needs 15.0 MiB with a reply of 64 tokens (floor 10.0 MiB + working reserve "
              "5.0 MiB) against the budget of " +
                  formatByteCount(budget) + "; the budget allows at most 40 new tokens");
    EXPECT_NE(K3StatedRunBudget::refusal(100, 64, floor, 5u << 20, floor, 0).find("shorten the conversation"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane
