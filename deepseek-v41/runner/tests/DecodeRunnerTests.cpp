/*
 * Drives the V4.1 decode runner through a scripted factory, checking the limits it reports, the
 * order in which it refuses requests, and how a run starts, finishes, is cancelled or fails to get
 * its thread. A rig supplies the artifact folder, the factory and options with constant memory
 * figures, and the counters it shares with the factory show how many passes and releases took
 * place. Tests that run to the end drain the event stream, then the payload flow, and destroy the
 * runner to join its thread before they read those counters. The refusal tests instead compare
 * error texts or cases, and expect zero passes where they count them.
 */
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <system_error>

#include "deepseek-v41/runner/tests/V41EngineRig.hpp"
#include "deepseek-v41/runner/tests/V41PlanFixture.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "runs/contract/RunError.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
namespace {

using DeepSeekV41ProductMemoryBudget::Policy;
using v41fakes::Counters;
using v41fakes::Factory;
using v41fakes::Script;

// Members initialise in declaration order, and the order matters: the folder is written by the
// initialiser of `written` before the factory's authority is built over its "v41" tree. The
// counters are shared with the factory, so a test can still read them after its runner is gone.
struct V41RunnerRig {
    TemporaryFolder location{"corvane-v41-runner-"};
    bool written = v41fakes::writeVerifiedFolder(location.path());
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::shared_ptr<Factory> factory = std::make_shared<Factory>(
        Script{}, counters, testing_support::authorityOverTree(location.path(), {"v41"}, ModelID::deepseekV41Flash));

    // Builds a fresh set on each call, so a test can change its own copy without affecting another
    // runner.
    DeepSeekV41DecodeRunnerOptions options() const {
        DeepSeekV41DecodeRunnerOptions options;
        options.engineSettings.capturesEnvironment = false;
        // The sampler, the footprint and the probe below all report a constant 1,000 bytes, so the
        // outcome of a run under the usual 1,000,000-byte budget does not depend on the memory the
        // test process really uses.
        options.engineSettings.sampleTelemetry =
            testing_support::settableFootprintSampler(std::make_shared<std::atomic<std::uint64_t>>(1'000));
        options.engineSettings.footprint = [] { return std::optional<std::uint64_t>(1'000); };
        // Answers each pinned-tier request with "no census", whatever the workload, so no real
        // pricing is done in these runs.
        options.engineSettings.pricePinnedTier = [](const DeepSeekV41RunWorkload&,
                                                    const DeepSeekV41PinnedTierRequest&) {
            DeepSeekV41PinnedTierPrice none;
            none.noCensus = true;
            return none;
        };
        options.footprintProbe = [] {
            return std::optional<RunBudgetSentry::Footprint>(RunBudgetSentry::Footprint{1'000, 1'000});
        };
        options.policy = Policy::macOS();
        return options;
    }
};

// The root "/models/v41" is only a name here: the rig's files live in its temporary folder. The
// request carries no runtime authority unless a test sets one, which the authority tests rely on.
RunRequest runnerRequest(std::uint64_t budgetBytes, std::int64_t newTokens = 2) {
    return testing_support::idsRequest(ModelID::deepseekV41Flash, "/models/v41", {1, 2}, budgetBytes, newTokens);
}

std::string runnerRefusal(const std::function<void()>& work) { return testing_support::thrownText(work); }

// Capabilities are asked without starting a run, which is why the factory can do with null
// counters and a null authority.
TEST(V41DecodeRunner, CapabilitiesFollowTheScaleThePolicyAndTheDeviceCeiling) {
    struct Case {
        const char* name;
        DeepSeekV41RunnerScale scale;
        const Policy* policy;
        std::uint64_t ceiling;
        std::uint64_t minimum;
        std::int64_t maximum;
        std::int64_t byDefault;
    };
    // The iOS rows show the slope: from 1,900,000,000 to 2,900,000,000 bytes the maximum grows by
    // 215,610 tokens, about 4,638 bytes a token. At that rate the 589,934,592 bytes between the
    // two macOS rows would add some 127,000 tokens to 990,673, so the 1,048,576 expected at 8 GiB
    // is a cap and not what the memory would hold. In the stated rows the 8,000,000,000-byte
    // ceiling changes nothing, and with a maximum of 0 the default is still 1.
    const std::vector<Case> cases{
        {"product, macOS, 8,000,000,000 B", DeepSeekV41RunnerScale::product(), &Policy::macOS(), 8'000'000'000,
         3'410'000'000, 990'673, 256},
        {"product, macOS, 8 GiB", DeepSeekV41RunnerScale::product(), &Policy::macOS(), 8'589'934'592, 3'410'000'000,
         1'048'576, 256},
        {"product, iOS, 5,800,000,000 B", DeepSeekV41RunnerScale::product(), &Policy::iOS(), 5'800'000'000,
         1'900'000'000, 841'454, 64},
        {"product, iOS, 2,900,000,000 B", DeepSeekV41RunnerScale::product(), &Policy::iOS(), 2'900'000'000,
         1'900'000'000, 216'185, 64},
        {"product, iOS, at its minimum", DeepSeekV41RunnerScale::product(), &Policy::iOS(), 1'900'000'000,
         1'900'000'000, 575, 64},
        {"stated keeps its limits", DeepSeekV41RunnerScale::stated(5'000, 100), &Policy::macOS(), 8'000'000'000, 5'000,
         100, 100},
        {"stated with no tokens", DeepSeekV41RunnerScale::stated(5'000, 0), &Policy::macOS(), 8'000'000'000, 5'000, 0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV41DecodeRunnerOptions options;
        options.policy = *c.policy;
        options.deviceCeilingBytes = c.ceiling;
        const DeepSeekV41DecodeRunner runner(c.scale, std::make_shared<Factory>(Script{}, nullptr, nullptr), options);
        const RunnerCapabilities capabilities = runner.capabilities();
        EXPECT_EQ(capabilities.model, ModelID::deepseekV41Flash);
        EXPECT_EQ(capabilities.minimumBudgetBytes, c.minimum);
        EXPECT_EQ(capabilities.maximumNewTokens, c.maximum);
        EXPECT_EQ(capabilities.defaultNewTokens, c.byDefault);
        EXPECT_EQ(capabilities.supportedKnobs, DeepSeekV41DecodeRunner::supportedKnobs());
        EXPECT_FALSE(capabilities.acceptsTextPrompts);
        EXPECT_FALSE(capabilities.supportsPinPlan);
    }
}

// Most cases break more than one rule at once, so the error that comes back tells which check ran
// first. The order held here is the shared contract check, the scope, the knob ranges, then the
// authority.
TEST(V41DecodeRunner, RefusesRequestsInOrderBeforeAnythingIsRead) {
    V41RunnerRig rig;
    rig.factory->requiresAuthority = true;
    // A scope that has already been released, so that using it for the run is refused.
    const auto releasedScope = [&rig] {
        auto scope =
            std::make_shared<StorageScope>(rig.location.path(), std::make_shared<SystemSecurityScopedURLCoding>());
        scope->release();
        return scope;
    };
    // The refusal names the root of the request, not the temporary folder the scope was made over.
    const std::string scopeRefused = RunError(RunError::ScopeRefused{"/models/v41"}).what();
    const std::string noAuthority =
        RunError(
            RunError::ArtifactNotReady{"DeepSeek V4.1 requires complete verification and a rooted runtime authority"})
            .what();
    struct Case {
        const char* name;
        DeepSeekV41RunnerScale scale;
        std::function<void(RunRequest&)> edit;
        std::string error;  // "knob:<name>": a knobOutOfRange for that knob
    };
    // In the first case the request asks for 2 new tokens where the scale allows 0, and its scope
    // is released as well; the contract check must win. In the third, the released scope must win
    // over a queue depth of 9, which the fourth case shows is refused by itself once the scope is
    // no obstacle.
    const std::vector<Case> cases{
        {"a stated scale of no tokens refuses any request", DeepSeekV41RunnerScale::stated(0, 0),
         [&](RunRequest& r) { r.artifact.scope = releasedScope(); }, "shared"},
        {"a knob this runner does not take, before the scope", DeepSeekV41RunnerScale::stated(0, 8),
         [&](RunRequest& r) {
             r.knobs.expertsPerDispatch = 2;
             r.artifact.scope = releasedScope();
         },
         "shared"},
        {"a released scope before the knobs", DeepSeekV41RunnerScale::stated(0, 8),
         [&](RunRequest& r) {
             r.artifact.scope = releasedScope();
             r.knobs.queueDepth = 9;
         },
         scopeRefused},
        {"the knobs before the authority", DeepSeekV41RunnerScale::stated(0, 8),
         [](RunRequest& r) { r.knobs.queueDepth = 9; }, "knob:queueDepth"},
        {"then the authority", DeepSeekV41RunnerScale::stated(0, 8), [](RunRequest&) {}, noAuthority},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV41DecodeRunner runner(c.scale, rig.factory, rig.options());
        RunRequest request = runnerRequest(1'000'000);
        c.edit(request);
        std::optional<RunError> error;
        try {
            (void)runner.start(request);
        } catch (const RunError& e) {
            error = e;
        }
        ASSERT_TRUE(error.has_value());
        if (c.error == "shared") {
            // The contract's own check: neither the scope nor the authority was looked at.
            EXPECT_NE(error->what(), scopeRefused);
            // Only the two later refusals are ruled out, so the wording of the contract check can
            // change without breaking this test.
            EXPECT_NE(error->what(), noAuthority);
        } else if (c.error.starts_with("knob:")) {
            // Compares the structured case and not the text: "knob:queueDepth" without its first
            // five characters leaves the knob name "queueDepth".
            const auto* knob = std::get_if<RunError::KnobOutOfRange>(&error->errorCase());
            ASSERT_NE(knob, nullptr) << error->what();
            EXPECT_EQ(knob->name, c.error.substr(5));
        } else {
            EXPECT_EQ(error->what(), c.error);
        }
        // The rig is shared by the cases, so the count covers every case run so far: no refused
        // request may have reached a pass.
        EXPECT_EQ(rig.counters->passes, 0);
    }
}

// Three steps on one request: no authority, an authority over another folder, then a root that
// names the authority's folder.
TEST(V41DecodeRunner, AnAuthorityIsRequiredAndMustNameTheArtifact) {
    V41RunnerRig rig;
    rig.factory->requiresAuthority = true;
    const DeepSeekV41DecodeRunner runner(DeepSeekV41RunnerScale::stated(0, 8), rig.factory, rig.options());
    RunRequest request = runnerRequest(1'000'000);
    EXPECT_EQ(runnerRefusal([&] { runner.validate(request); }),
              RunError(RunError::ArtifactNotReady{
                           "DeepSeek V4.1 requires complete verification and a rooted runtime authority"})
                  .what());
    // This authority covers "v41" in the temporary folder while the request still points at
    // "/models/v41", so it is present but names a different artifact.
    request.artifact.runtimeAuthority =
        testing_support::authorityOverTree(rig.location.path(), {"v41"}, ModelID::deepseekV41Flash);
    const std::string foreign =
        RunError(RunError::ArtifactNotReady{"the rooted runtime authority does not name the requested V4.1 artifact"})
            .what();
    EXPECT_EQ(runnerRefusal([&] { runner.validate(request); }), foreign);
    // The same folder written differently names it; the evidence binding decides after that.
    request.artifact.root = rig.location.path() + "/./v41/";
    // Claims only that the mismatch refusal is gone: "/./v41/" must be recognised as the same
    // folder despite the extra dot and the trailing slash.
    EXPECT_NE(runnerRefusal([&] { runner.validate(request); }), foreign);
}

TEST(V41DecodeRunner, ARunThroughStartFinishesOnItsNamedThread) {
    V41RunnerRig rig;
    DeepSeekV41DecodeRunnerOptions options = rig.options();
    auto asked = std::make_shared<ThreadOptions>();
    // The options are copied out before they are moved into the real thread, so the test sees what
    // the runner asked for while the run still takes place on a NamedThread.
    options.startThread = [asked](ThreadOptions thread, std::function<void()> body) {
        *asked = thread;
        return NamedThread(std::move(thread), std::move(body));
    };
    auto runner = std::make_unique<DeepSeekV41DecodeRunner>(DeepSeekV41RunnerScale::stated(0, 8), rig.factory, options);
    RunSession session = runner->start(runnerRequest(1'000'000, 3));
    ASSERT_TRUE(session.payloadFlow.has_value());
    std::optional<RunSummary> summary;
    std::vector<std::string> logs;
    // The loop ends only when the runner ends the stream, so a run that never closed its events
    // would hang here and not fail an expectation.
    while (auto event = session.events.next()) {
        if (const auto* finished = event->as<RunEvent::Finished>()) summary = finished->summary;
        if (const auto* log = event->as<RunEvent::Log>()) logs.push_back(log->line);
    }
    while (session.payloadFlow->next()) {}
    runner.reset();  // joins the decode thread
    ASSERT_TRUE(summary.has_value());
    // The prompt is {1, 2} and three new tokens are asked for; the scripted passes continue the
    // count with 3, 4 and 5.
    EXPECT_EQ(summary->tokenIDs, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(summary->resultJSONFilename, "deepseek-v41-decode-run.json");
    EXPECT_EQ(asked->label, "corvane.v41-decode");
    // 8,388,608 bytes is 8 MiB.
    EXPECT_EQ(asked->stackSize, 8'388'608u);
    EXPECT_EQ(asked->qos, QoSClass::userInitiated);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "read path: page cache");
    // Read after the join, when the decode thread can no longer change the counter.
    EXPECT_EQ(rig.counters->releases, 1);
}

// The flag must reach the factory as asked, while the log reports the path really used: with no
// uncached read made, it still says page cache and adds why.
TEST(V41DecodeRunner, UncachedReadsReachAdmissionAndTheLastLogNamesThePath) {
    struct Case {
        const char* name;
        bool uncached;
        const char* lastLogStart;
    };
    for (const Case c : {Case{"by default the page cache", false, "read path: page cache"},
                         Case{"asked for but none made", true,
                              "read path: page cache (uncached reads were asked for; none was made)"}}) {
        SCOPED_TRACE(c.name);
        V41RunnerRig rig;
        DeepSeekV41DecodeRunnerOptions options = rig.options();
        options.uncachedReads = c.uncached;
        auto runner =
            std::make_unique<DeepSeekV41DecodeRunner>(DeepSeekV41RunnerScale::stated(0, 8), rig.factory, options);
        RunSession session = runner->start(runnerRequest(1'000'000, 2));
        std::vector<std::string> logs;
        while (auto event = session.events.next()) {
            if (const auto* log = event->as<RunEvent::Log>()) logs.push_back(log->line);
        }
        while (session.payloadFlow->next()) {}
        runner.reset();
        EXPECT_EQ(rig.factory->readsAsked.uncached, c.uncached);
        ASSERT_FALSE(logs.empty());
        // Searching back from position 0 can match only at the start, so this is a prefix test and
        // the line may go on after it.
        EXPECT_EQ(logs.back().rfind(c.lastLogStart, 0), 0u) << logs.back();
    }
}

TEST(V41DecodeRunner, AThreadThatCannotStartEndsBothStreamsAndRefusesTheRun) {
    V41RunnerRig rig;
    DeepSeekV41DecodeRunnerOptions options = rig.options();
    // Stands in for the system refusing a thread; the runner must turn the system_error into its
    // own RunnerUnavailable.
    options.startThread = [](ThreadOptions, std::function<void()>) -> NamedThread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    std::optional<RunSession> refused;
    // When start throws, it cannot return the session, so this hook is the way for the test to get
    // hold of it and look at its streams.
    options.refusedSession = [&refused](RunSession session) { refused.emplace(std::move(session)); };
    DeepSeekV41DecodeRunner runner(DeepSeekV41RunnerScale::stated(0, 8), rig.factory, options);
    try {
        (void)runner.start(runnerRequest(1'000'000));
        FAIL() << "the run started";
    } catch (const RunError& error) {
        ASSERT_TRUE(std::holds_alternative<RunError::RunnerUnavailable>(error.errorCase())) << error.what();
    }
    ASSERT_TRUE(refused.has_value());
    // Both streams have ended (reading them returns): the events without any, the flow after its
    // final sample.
    EXPECT_FALSE(refused->events.next().has_value());
    ASSERT_TRUE(refused->payloadFlow.has_value());
    while (refused->payloadFlow->next()) {}
    EXPECT_EQ(rig.counters->passes, 0);
}

// A handshake fixes the timing: pass 0 reports that it was entered and then waits, the session is
// dropped meanwhile, and only then may the pass go on. Without the wait, the fake run could finish
// all 8 passes before the session was dropped.
TEST(V41DecodeRunner, ADroppedEventStreamCancelsTheRun) {
    V41RunnerRig rig;
    Script script;
    // The promises sit behind shared pointers because a std::function must be copyable and a
    // promise is not.
    auto entered = std::make_shared<std::promise<void>>();
    auto proceed = std::make_shared<std::promise<void>>();
    auto proceedFuture = std::make_shared<std::shared_future<void>>(proceed->get_future().share());
    script.onPass = [entered, proceedFuture](int pass) {
        // Later passes return at once; setting the same promise a second time would throw.
        if (pass != 0) return;
        entered->set_value();
        proceedFuture->wait();
    };
    // The rig's own factory was built with an empty script, so this one carries the hook but keeps
    // the rig's counters.
    auto factory = std::make_shared<Factory>(
        script, rig.counters,
        testing_support::authorityOverTree(rig.location.path(), {"v41"}, ModelID::deepseekV41Flash));
    auto runner =
        std::make_unique<DeepSeekV41DecodeRunner>(DeepSeekV41RunnerScale::stated(0, 8), factory, rig.options());
    std::optional<RunSession> session = runner->start(runnerRequest(1'000'000, 8));
    entered->get_future().wait();
    session.reset();  // the consumer goes away
    // Must come before the runner is destroyed: that joins the decode thread, which would
    // otherwise wait in pass 0 forever.
    proceed->set_value();
    runner.reset();
    EXPECT_LT(rig.counters->passes, 8);
    // A cancelled run must still release its workload, exactly once.
    EXPECT_EQ(rig.counters->releases, 1);
}

TEST(V41DecodeRunner, LargestFittingTokenCountNeverGoesNegative) {
    DeepSeekV41Config config = v41plantest::smallConfig();
    const Policy& policy = Policy::macOS();
    const auto estimate = v41plantest::passTransient();
    // Holds the configuration by reference, so the position limit set further down applies to the
    // later calls.
    const auto count = [&](std::uint64_t budget, std::int64_t prompt) {
        return DeepSeekV41DecodeRunner::largestFittingTokenCount(DeepSeekV41RunnerScale::product(), budget, config,
                                                                 prompt, 1'000'000, 4'096, 0, policy, estimate);
    };
    EXPECT_EQ(count(1'000, 1), 0) << "one position does not fit";
    config.maximumPositionCount = 512;
    const std::uint64_t ample = 100'000'000'000;
    EXPECT_EQ(count(ample, 1), 512);
    EXPECT_EQ(count(ample, 0), 512) << "no prompt counts as one id";
    // The first new token needs no position beyond the prompt, so the count is limit - prompt + 1:
    // 512 - 12 + 1 = 501. For 600 ids the same sum gives -87, which must come back as 0.
    EXPECT_EQ(count(ample, 12), 501);
    EXPECT_EQ(count(ample, 600), 0);
}

}  // namespace
}  // namespace corvane
