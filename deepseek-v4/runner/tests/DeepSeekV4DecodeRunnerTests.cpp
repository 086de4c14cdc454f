/*
 * Drives the V4 decode runner through its public calls, with a scripted workload in place of a
 * model wherever a run is started. RunnerRig supplies the fake factory, the counters shared with
 * it and the options, while requestOf supplies a small request that a test can edit. Refusal tests
 * call validate and compare the thrown text. Tests of a finished run call start, read the events
 * to their end, then the payload flow, and destroy the runner before they look at the counters.
 */
#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <system_error>

#include "deepseek-v4/runner/tests/DeepSeekV4EngineRig.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

using testing::FakeV4Counters;
using testing::FakeV4Factory;
using testing::FakeV4Script;

// A factory that needs no authority, and a folder the fake workloads' authority covers.
struct RunnerRig {
    // Members initialise in declaration order and the later ones use the earlier: the folder
    // exists, then `written` fills it, then the factory takes an authority over that tree and a
    // share of the counters. Moving a member up can make it read one that is not yet constructed.
    TemporaryFolder location{"corvane-v4-runner-"};
    bool written = testing::writeVerifiedFolder(location.path());
    std::shared_ptr<FakeV4Counters> counters = std::make_shared<FakeV4Counters>();
    std::shared_ptr<FakeV4Factory> factory = std::make_shared<FakeV4Factory>(
        FakeV4Script{}, counters,
        testing_support::authorityOverTree(location.path(), {"v4"}, ModelID::deepseekV4Flash));

    DeepSeekV4DecodeRunnerOptions options() const {
        DeepSeekV4DecodeRunnerOptions options;
        options.engineSettings.capturesEnvironment = false;
        options.engineSettings.peakFiles = RunPeakMeter::samplesOnly();
        options.engineSettings.logitsDump = nullptr;
        // The rig keeps no other handle to this atomic, so no test here can move the footprint
        // away from 1'000.
        options.engineSettings.sampleTelemetry =
            testing_support::settableFootprintSampler(std::make_shared<std::atomic<std::uint64_t>>(1'000));
        return options;
    }
};

// The prompt is the ids 1 and 2, which the expected output ids continue from. The artifact root is
// a fixed path outside the rig's temporary folder, so a test that needs the root to match an
// authority must replace it.
RunRequest requestOf(std::uint64_t budgetBytes, std::int64_t newTokens = 2) {
    return testing_support::idsRequest(ModelID::deepseekV4Flash, "/models/v4", {1, 2}, budgetBytes, newTokens);
}

std::string refusal(const std::function<void()>& work) { return testing_support::thrownText(work); }

TEST(DeepSeekV4DecodeRunner, CapabilitiesFollowTheScale) {
    // A stated scale reports its own two numbers: the first becomes the minimum budget and the
    // second the token ceiling. The default token count is still 1 when the ceiling is 0.
    const auto stated = DeepSeekV4DecodeRunner(DeepSeekV4RunnerScale::stated(1'000, 0)).capabilities();
    EXPECT_EQ(stated.minimumBudgetBytes, 1'000u);
    EXPECT_EQ(stated.maximumNewTokens, 0);
    EXPECT_EQ(stated.defaultNewTokens, 1);
    // A dial built for 8'000'000'000 bytes reports the same 2'000'000'000 minimum as the product
    // scale. Its exact-budget rule does not show in the capabilities; validate enforces it.
    for (const auto& scale : {DeepSeekV4RunnerScale::dial(8'000'000'000), DeepSeekV4RunnerScale::product()}) {
        const auto c = DeepSeekV4DecodeRunner(scale).capabilities();
        EXPECT_EQ(c.model, ModelID::deepseekV4Flash);
        EXPECT_EQ(c.layout, ArtifactLayout::v4FlashUnitBundle);
        EXPECT_EQ(c.minimumBudgetBytes, 2'000'000'000u);
        EXPECT_EQ(c.maximumNewTokens, 1'048'576);
        EXPECT_EQ(c.defaultNewTokens, 64);
        EXPECT_FALSE(c.acceptsTextPrompts);
        EXPECT_FALSE(c.supportsPinPlan);
        EXPECT_EQ(c.supportedKnobs.size(), 9u);
        EXPECT_EQ(c.tokenEventGranularity, TokenEventGranularity::perPass);
    }
}

// The edit is applied to a request whose budget sits exactly on the 2'000'000'000 floor, so a case
// changes just the thing it wants refused.
struct RefusalCase {
    std::string name;
    DeepSeekV4RunnerScale scale;
    std::function<void(RunRequest&)> edit;
    std::string refusal;  // empty: accepted
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the object's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class DeepSeekV4DecodeRunnerRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DeepSeekV4DecodeRunnerRefusals, ChecksTheRequestBeforeAnythingIsRead) {
    const RefusalCase& c = GetParam();
    RunnerRig rig;
    const DeepSeekV4DecodeRunner runner(c.scale, rig.factory, rig.options());
    RunRequest request = requestOf(2'000'000'000);
    c.edit(request);
    // A request that passes throws nothing and gives the empty text, so accepted and refused cases
    // share one comparison.
    EXPECT_EQ(refusal([&] { runner.validate(request); }), c.refusal);
}

// The budget cases stand one byte from the limit: 2'000'000'000 passes the product scale and
// 1'999'999'999 does not. The dial case declares 7'999'999'999, which is above the floor and is
// still refused because a dial takes one budget. Names become part of the test names, so they must
// be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekV4DecodeRunnerRefusals,
    ::testing::Values(
        RefusalCase{"productAcceptsTheFloor", DeepSeekV4RunnerScale::product(), [](RunRequest&) {}, ""},
        RefusalCase{
            "productRefusesOneByteBelowTheFloor", DeepSeekV4RunnerScale::product(),
            [](RunRequest& r) { r.memoryBudgetBytes = 1'999'999'999; },
            RunError::describe(RunError::BudgetBelowMinimum{1'999'999'999, 2'000'000'000, ModelID::deepseekV4Flash})},
        RefusalCase{"dialRefusesAnotherBudget", DeepSeekV4RunnerScale::dial(8'000'000'000),
                    [](RunRequest& r) { r.memoryBudgetBytes = 7'999'999'999; },
                    RunError::describe(RunError::RunnerUnavailable{
                        ModelID::deepseekV4Flash,
                        "this runner was built for a 8000000000-byte budget, and the request declares 7999999999"})},
        RefusalCase{"aKnobThisRunnerDoesNotTake", DeepSeekV4RunnerScale::product(),
                    [](RunRequest& r) { r.knobs.expertsPerDispatch = 2; },
                    RunError::describe(RunError::KnobNotSupported{"expertsPerDispatch", ModelID::deepseekV4Flash})},
        RefusalCase{"aTextPrompt", DeepSeekV4RunnerScale::product(),
                    [](RunRequest& r) { r.prompt = Prompt::text("hello"); },
                    RunError::describe(RunError::PromptNotSupported{
                        "deepseek-v4-flash's runner carries no tokenizer vocabulary, so it takes token ids"})}),
    [](const auto& info) { return info.param.name; });

TEST(DeepSeekV4DecodeRunner, TheDefaultFactoryRequiresAnAuthorityNamingTheArtifact) {
    RunnerRig rig;
    // No factory is passed here, so validate applies the default factory's authority rules, which
    // the rig's fake does not ask for.
    const DeepSeekV4DecodeRunner runner(DeepSeekV4RunnerScale::product());
    RunRequest request = requestOf(2'000'000'000);
    EXPECT_EQ(refusal([&] { runner.validate(request); }),
              "the artifact is not ready: DeepSeek V4 requires complete verification and a rooted runtime authority");
    // This authority covers v4 under the temporary folder while the request still points at
    // /models/v4, so the refusal moves from a missing authority to one that names another
    // artifact.
    request.artifact.runtimeAuthority =
        testing_support::authorityOverTree(rig.location.path(), {"v4"}, ModelID::deepseekV4Flash);
    EXPECT_EQ(refusal([&] { runner.validate(request); }),
              "the artifact is not ready: the rooted runtime authority does not name the requested V4 artifact");
    // The same folder written differently names it; the evidence binding then decides.
    request.artifact.root = rig.location.path() + "/./v4/";
    // Only the naming refusal is ruled out. Another refusal may follow, so the test does not
    // expect an empty text.
    EXPECT_NE(refusal([&] { runner.validate(request); }),
              "the artifact is not ready: the rooted runtime authority does not name the requested V4 artifact");
}

TEST(DeepSeekV4DecodeRunner, ARunThroughStartFinishesOnItsOwnThread) {
    RunnerRig rig;
    // Held by pointer so that the test chooses when the destructor runs.
    auto runner =
        std::make_unique<DeepSeekV4DecodeRunner>(DeepSeekV4RunnerScale::stated(0, 8), rig.factory, rig.options());
    // The stated scale has a minimum of 0 and a ceiling of 8, so a 1'000'000'000 budget and 3 new
    // tokens are both within range.
    RunSession session = runner->start(requestOf(1'000'000'000, 3));
    ASSERT_TRUE(session.payloadFlow.has_value());
    std::optional<RunSummary> summary;
    while (auto event = session.events.next()) {
        if (const auto* finished = event->as<RunEvent::Finished>()) summary = finished->summary;
    }
    ASSERT_TRUE(summary.has_value());
    // The scripted workload counts on from the prompt: after 1 and 2, three new tokens are 3, 4
    // and 5.
    EXPECT_EQ(summary->tokenIDs, (std::vector<std::int64_t>{3, 4, 5}));
    while (session.payloadFlow->next()) {}
    runner.reset();  // joins the decode thread
    // Read after the join, so the decode thread can no longer be changing the count. One release
    // means the workload was neither leaked nor released twice.
    EXPECT_EQ(rig.counters->releases, 1);
}

// The runner's uncachedReads option reaches the admission, and the finished run's last log line
// names the read path taken.
struct ReadPathCase {
    std::string name;
    bool uncachedReads;
    std::string lastLogPrefix;
};
void PrintTo(const ReadPathCase& c, std::ostream* out) { *out << c.name; }

class DeepSeekV4DecodeRunnerReadPath : public ::testing::TestWithParam<ReadPathCase> {};

TEST_P(DeepSeekV4DecodeRunnerReadPath, TheOptionReachesAdmissionAndTheLogNamesThePath) {
    RunnerRig rig;
    // Seeded with the opposite of the expected value, so the later comparison fails if the option
    // never reaches the admission. For the uncached case it starts as false and must end as true.
    rig.counters->readsAsked.uncached = !GetParam().uncachedReads;
    DeepSeekV4DecodeRunnerOptions options = rig.options();
    options.uncachedReads = GetParam().uncachedReads;
    auto runner = std::make_unique<DeepSeekV4DecodeRunner>(DeepSeekV4RunnerScale::stated(0, 8), rig.factory, options);
    RunSession session = runner->start(requestOf(1'000'000'000, 2));
    std::vector<std::string> logs;
    bool finished = false;
    while (auto event = session.events.next()) {
        if (const auto* log = event->as<RunEvent::Log>()) logs.push_back(log->line);
        if (event->as<RunEvent::Finished>()) finished = true;
    }
    while (session.payloadFlow->next()) {}
    runner.reset();
    EXPECT_TRUE(finished);
    EXPECT_EQ(rig.counters->readsAsked, (WorkloadReads{GetParam().uncachedReads}));
    // The run read through one pipeline of the engine's, read around the cache when asked.
    ASSERT_EQ(rig.counters->pipelines.size(), 1u);
    EXPECT_EQ(rig.counters->pipelines.front()->configuration().noCache, GetParam().uncachedReads);
    ASSERT_FALSE(logs.empty());
    // rfind with position 0 can match only at the start, so a result of 0 means the last line
    // begins with the prefix. The rest of the line is left free.
    EXPECT_EQ(logs.back().rfind(GetParam().lastLogPrefix, 0), 0u) << logs.back();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeepSeekV4DecodeRunnerReadPath,
                         ::testing::Values(ReadPathCase{"byDefaultThePageCache", false, "read path: page cache"},
                                           ReadPathCase{"uncachedWhenAsked", true, "read path: uncached: dense "}),
                         [](const auto& info) { return info.param.name; });

TEST(DeepSeekV4DecodeRunner, AThreadThatCannotStartEndsBothStreamsAndRefusesTheRun) {
    RunnerRig rig;
    DeepSeekV4DecodeRunnerOptions options = rig.options();
    std::optional<AsyncStream<RunEvent>> unused;
    // Stands in for thread creation and throws the error a system short of threads would give,
    // before any decode work can begin.
    options.startThread = [](ThreadOptions, std::function<void()>) -> NamedThread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    DeepSeekV4DecodeRunner runner(DeepSeekV4RunnerScale::stated(0, 8), rig.factory, options);
    try {
        (void)runner.start(requestOf(1'000'000));
        // Reached only if start returns normally; the failure has to come out of start itself, as
        // a RunError and not as the raw system_error.
        FAIL() << "the run started";
    } catch (const RunError& error) {
        ASSERT_TRUE(std::holds_alternative<RunError::RunnerUnavailable>(error.errorCase())) << error.what();
    }
    // The thread's body was never called, so the workload must have made no pass.
    EXPECT_EQ(rig.counters->passes, 0);
}

TEST(DeepSeekV4DecodeRunner, AStatedCeilingIgnoresTheBudget) {
    const DeepSeekV4Config config = testing::fakeV4Configuration(FakeV4Script{});
    // Both calls give a budget of 1 byte. The stated scale returns its own 77 regardless, while
    // the product scale works from the budget and has room for 0 tokens.
    EXPECT_EQ(DeepSeekV4DecodeRunner::newTokenCeiling(DeepSeekV4RunnerScale::stated(0, 77), 1, config, 10, 0), 77);
    EXPECT_EQ(DeepSeekV4DecodeRunner::newTokenCeiling(DeepSeekV4RunnerScale::product(), 1, config, 10, 0), 0);
}

}  // namespace
}  // namespace corvane
