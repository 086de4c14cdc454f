/*
 * Runs the stated run on a tiny generated container on the CPU and holds its results against fixed
 * numbers, exact refusal texts and a separate reference model. The position table needs no
 * container, and the early refusals name a folder that does not exist, so those tests stay apart
 * from any weights. The remaining tests start from cpuConfiguration, change a field or two, and
 * pass the result to run or plan. The container and the reference's ids are each made once per
 * process and shared, so those tests must treat them as read-only.
 */
#include "qwen4/stated/Qwen4StatedRun.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/reference/Qwen4ModelReference.hpp"

namespace corvane::Qwen4StatedRun {
namespace {

// The message of a configuration error, or a description of whatever else happened.
std::string failureText(const std::function<void()>& body) {
    // Qwen4Error is caught ahead of std::exception so that its case can be read. Each outcome gets
    // its own wording, so a test that compares the text fails on the wrong kind of error as well
    // as on a missing one.
    try {
        body();
    } catch (const Qwen4Error& error) {
        if (std::holds_alternative<Qwen4Error::Configuration>(error.errorCase())) return error.message();
        return std::string("not a configuration error: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other error: ") + error.what();
    }
    return "no failure";
}

// The static is filled on the first call, and later calls return the same folder. The cache key
// holds only the two strings, not the seed or the other options.
const std::string& unitContainer() {
    static const std::string folder = [] {
        qwen4testing::TinyContainerOptions options;
        options.seed = 31;
        options.modelTensors = true;
        return testing_support::cachedTestArtifact({"qwen4-stated-run-container", "v1"},
                                                   [options](const std::filesystem::path& path) {
                                                       qwen4testing::writeTinyContainer(path.string(), options);
                                                   })
            .string();
    }();
    return folder;
}

// Six prompt ids and four new tokens reach 6 + 4 - 1 = 9 positions, the number the refusal test
// below expects. Activations are float32 because a CPU run in bfloat16 is refused. Stopping at the
// end of sequence is off, so the tests can count on exactly four generated ids.
Configuration cpuConfiguration(Qwen4MemoryRung rung) {
    Configuration c;
    c.containerDirectory = unitContainer();
    c.promptTokenIDs = {5, 9, 12, 7, 30, 4};
    c.newTokens = 4;
    c.rung = rung;
    c.policy = Qwen4MemoryPolicy::mac();
    c.options.activationDType = tensor::float32;
    c.options.rowDequantization = Qwen4RowDequantization::float32;
    c.options.verifiesTileDigests = false;
    c.device = Qwen4RunDevice::cpu;
    c.stopsAtEndOfSequence = false;
    c.stopTokenIDs = {1, 2};
    return c;
}

TEST(Qwen4StatedRunPositions, Table) {
    struct Case {
        const char* name;
        std::int64_t prompt;
        std::int64_t newTokens;
        std::optional<std::int64_t> forced;
        std::vector<FollowingTurn> following;
        std::int64_t positions;
        std::int64_t largestPass;
    };
    // The first turn reaches prompt + count - 1 positions: 10 + 5 - 1 = 14. A following turn adds
    // its ids, its count and one more, so 3 + 4 + 1 takes 14 to 22. Forced ids replace the count:
    // 10 + 3 - 1 = 12, not 17. The largest pass is the longer of the prompt and a following input
    // plus one, which is why nine ids give 10 after a prompt of two.
    const std::vector<Case> cases{
        {"one turn", 10, 5, std::nullopt, {}, 14, 10},
        {"a following turn", 10, 5, std::nullopt, {FollowingTurn{{1, 2, 3}, 4, {}, {}, {}}}, 22, 10},
        {"forced answer shorter than the count", 10, 8, 3, {}, 12, 10},
        {"a long following input",
         2,
         1,
         std::nullopt,
         {FollowingTurn{std::vector<std::int64_t>(9, 1), 2, {}, {}, {}}},
         2 + 1 + 9 + 1 + 2 - 1,
         10},
    };
    for (const auto& k : cases) {
        Configuration c;
        // Only the lengths matter here, so the prompt is one id repeated.
        c.promptTokenIDs.assign(static_cast<std::size_t>(k.prompt), 3);
        c.newTokens = k.newTokens;
        // The field stays unset unless the row forces ids, because a present but empty list is a
        // different input, which run refuses.
        if (k.forced) c.forcedTokenIDs = std::vector<std::int64_t>(static_cast<std::size_t>(*k.forced), 4);
        c.followingTurns = k.following;
        EXPECT_EQ(c.positionsReached(), k.positions) << k.name;
        EXPECT_EQ(c.largestPassInput(), k.largestPass) << k.name;
    }
}

// The folder does not exist, so a run that opened the container before checking its configuration
// would fail with another message and miss the expected text.
TEST(Qwen4StatedRunRefusals, ComeBeforeTheContainerIsRead) {
    struct Case {
        const char* name;
        std::function<void(Configuration&)> change;
        std::string text;
    };
    const std::vector<Case> cases{
        {"gpu", [](Configuration& c) { c.device = Qwen4RunDevice::gpu; }, "MLX did not take gpu as its default device"},
        {"cpu in bfloat16", [](Configuration& c) { c.options.activationDType = tensor::bfloat16; },
         std::string(cpuActivationRefusal)},
        {"empty forced ids", [](Configuration& c) { c.forcedTokenIDs = std::vector<std::int64_t>{}; },
         "a forced run needs at least one forced id"},
        {"pass 0 in turn 2",
         [](Configuration& c) {
             // Turns are numbered from one with the opening prompt as turn 1, so the first
             // following turn is reported as turn 2. The trailing 0 is its pass size.
             c.followingTurns = {FollowingTurn{{1}, 1, {}, {}, 0}};
         },
         "turn 2 needs input ids, a positive count, forced ids if any, and a positive pass"},
        {"empty input in turn 3",
         [](Configuration& c) {
             // The first following turn is valid, so the message must name the second one, turn 3.
             c.followingTurns = {FollowingTurn{{1}, 1, {}, {}, {}}, FollowingTurn{{}, 1, {}, {}, {}}};
         },
         "turn 3 needs input ids, a positive count, forced ids if any, and a positive pass"},
    };
    for (const auto& k : cases) {
        // Each row starts from a fresh configuration, so one row's change cannot reach the next.
        Configuration c = cpuConfiguration(Qwen4MemoryRung::floor);
        c.containerDirectory = "/nonexistent/qwen4-container";
        k.change(c);
        EXPECT_EQ(failureText([&] { (void)run(c); }), k.text) << k.name;
    }
}

TEST(Qwen4StatedRunRefusals, MtpDenseAfterLoadingAndPositionsBeyondThePolicy) {
    Configuration c = cpuConfiguration(Qwen4MemoryRung::mtpDense);
    EXPECT_EQ(failureText([&] { (void)run(c); }), "rung mtp-dense is not one this runner takes");
    // The rung is refused by run alone: plan still accepts the same configuration.
    EXPECT_NO_THROW((void)plan(c));

    c = cpuConfiguration(Qwen4MemoryRung::floor);
    // The run needs 9 positions, so a policy cap of 4 must be refused. With the cap removed below,
    // the plan takes its size from the run and holds exactly 9.
    c.policy.maximumPositions = 4;
    EXPECT_EQ(failureText([&] { (void)run(c); }), "the run reaches 9 positions; its plan at floor under Mac holds 4");
    c.policy.maximumPositions.reset();
    EXPECT_EQ(plan(c).contextPositions(), 9);
}

// The memo is keyed by the container folder alone, so callers that share a container must also
// share the prompt and the count. An empty entry means not computed yet. Map entries do not move,
// so the returned reference stays valid as other folders are added.
const std::vector<std::int64_t>& referenceIDs(const Configuration& c) {
    static std::map<std::string, std::vector<std::int64_t>> memo;
    auto& ids = memo[c.containerDirectory];
    if (ids.empty())
        ids = qwenreference::Qwen4ModelReference(c.containerDirectory).greedyTokens(c.promptTokenIDs, c.newTokens);
    return ids;
}

class Qwen4StatedRunRungs : public ::testing::TestWithParam<Qwen4MemoryRung> {};

// The expected ids are the same at every rung: how much of the model is held in memory may change
// the reads and the peak, but not the answer.
TEST_P(Qwen4StatedRunRungs, MatchesTheReferenceWithinItsPlan) {
    Configuration c = cpuConfiguration(GetParam());
    const std::vector<std::int64_t>& expected = referenceIDs(c);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.newTokens));
    c.expectedTokenIDs = expected;
    TemporaryFolder folder;
    c.outputDirectory = folder.path() + "/records";

    const Record record = run(c);
    EXPECT_EQ(record.generatedTokenIDs, expected);
    EXPECT_EQ(record.matchesExpected, true);
    EXPECT_EQ(record.allTurnsMatchExpected, true);
    // The optional is asserted before it is dereferenced, so a record without a peak fails the
    // test instead of reading an empty value.
    ASSERT_TRUE(record.peakWithinPlan.has_value());
    EXPECT_TRUE(*record.peakWithinPlan);
    // The plan's figure is an upper bound on the reads measured per decoded token.
    EXPECT_GE(record.plan.readBytesPerToken, record.decodeReadsPerToken.total());
    EXPECT_EQ(record.conversationPositions, c.positionsReached());
    // The file is found through the record's own fileName and decoded again, which checks both the
    // name and that no compared field is lost in writing.
    const std::string written = readWholeFile(c.outputDirectory.value() + "/" + record.fileName(), testFileCap);
    EXPECT_EQ(decodeRecordText(written), record);

    // Forcing the reference's ids: every step's top choice is the forced id.
    c.forcedTokenIDs = expected;
    c.outputDirectory.reset();
    const Record forced = run(c);
    EXPECT_EQ(forced.top1EqualsForcedSteps, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(forced.generatedTokenIDs, expected);
}

// mtpDense is left out because run refuses that rung.
INSTANTIATE_TEST_SUITE_P(Rungs, Qwen4StatedRunRungs,
                         ::testing::Values(Qwen4MemoryRung::floor, Qwen4MemoryRung::layerDense,
                                           Qwen4MemoryRung::layerDenseAndHead, Qwen4MemoryRung::everything),
                         [](const auto& info) {
                             std::string name(rawValue(info.param));
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so hyphens are removed.
                             std::erase(name, '-');
                             return name;
                         });

TEST(Qwen4StatedRunChat, FollowingTurnsAreRecordedAndNamed) {
    Configuration c = cpuConfiguration(Qwen4MemoryRung::floor);
    // Neither turn is given expected ids, so allTurnsMatchExpected must stay empty rather than
    // become true or false. The counts of 4 and 3 appear in turn order at the end of the file
    // name.
    c.followingTurns = {FollowingTurn{{8, 9, 10}, 3, std::nullopt, std::nullopt, 1}};
    const Record record = run(c);
    ASSERT_EQ(record.turns.size(), 2u);
    EXPECT_EQ(record.turns[1].generatedTokenIDs.size(), 3u);
    EXPECT_FALSE(record.allTurnsMatchExpected.has_value());
    EXPECT_EQ(record.fileName(), "qwen4-mlx-lm-floor-cpu-chat-stepwise-4tok-3tok.json");
    ASSERT_TRUE(record.turnWallSeconds.has_value());
    EXPECT_EQ(record.turnWallSeconds->size(), 2u);
}

}  // namespace
}  // namespace corvane::Qwen4StatedRun
