/*
 * Starts small K3 decode runs end to end and checks their events, their JSON record, their logits
 * and what they leave behind. RunSetup holds the inputs of one run; its run method builds a
 * runner, starts a session and passes it to drain, which collects the event stream into an Outcome
 * for the test to inspect. The artifact is written on first use and shared, while working folder,
 * knobs and budget belong to each setup. Hooks act on the session from the decode thread, and
 * replaced resolvers or scripted read devices bring about refusals, odd read orders and failures.
 * Sessions end before their runner, whose destructor waits for the decode thread, so counts of
 * threads and descriptors are taken after that.
 */
#include "kimi-k3/runner/K3DecodeRunner.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/forward/testing/K3GreedyGeneration.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "kimi-k3/runner/tests/K3RunnerTestArtifact.hpp"
#include "kimi-k3/source/testing/TranslatedArtifactWriter.hpp"
#include "platform/concurrency/ThreadRegistry.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/testing/ReadThreads.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane {
namespace {

// The runner tests' small artifact, written once.
struct SmallArtifact {
    // Must stay ahead of artifact: members are initialised in declaration order and the artifact's
    // path comes from this folder. Destruction runs in reverse, so the artifact goes before the
    // folder does.
    TemporaryFolder folder;
    testing::TranslatedArtifact artifact{folder.file("artifact"), testing::runnerTestConfig(64),
                                         testing::runnerTestArtifactOptions(testing::runnerTestConfig(64))};

    K3RunArtifact resolution() const { return testing::runnerTestResolution(artifact); }
};

// The function-local static is built on the first call and is safe to reach from several threads
// at once, which matters because resolvers call this during a run.
const SmallArtifact& smallArtifact() {
    static const SmallArtifact instance;
    return instance;
}

// What one session gave. Events received before a throw are kept, so a failed run can have both
// events and an error.
struct Outcome {
    std::vector<RunEvent> events;
    std::exception_ptr error;

    // Looks only at the last event, since a summary comes with the event that ends the run. Null
    // when there are no events or the last one is of another kind. The pointer leads into events,
    // so it is good only while this Outcome lives and events stays unchanged.
    const RunSummary* summary() const {
        if (events.empty()) return nullptr;
        if (const auto* f = events.back().as<RunEvent::Finished>()) return &f->summary;
        if (const auto* c = events.back().as<RunEvent::Cancelled>()) return &c->summary;
        return nullptr;
    }
    std::vector<std::string> logs() const {
        std::vector<std::string> lines;
        for (const auto& e : events)
            if (const auto* l = e.as<RunEvent::Log>()) lines.push_back(l->line);
        return lines;
    }
    // Empty when the run ended without an error, so comparing with "" also checks for success. The
    // stored exception has to be rethrown to read its text; one that does not derive from
    // std::exception passes through to the caller.
    std::string errorText() const {
        if (!error) return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // Gives a JSON null when the run has no summary or the summary has no result bytes, so callers
    // can test is_null before they index into it.
    nlohmann::json record() const {
        const auto* s = summary();
        if (s == nullptr || !s->resultJSON) return nullptr;
        return nlohmann::json::parse(std::string(s->resultJSON->begin(), s->resultJSON->end()));
    }
};

// Pulls events until the stream ends or throws. A throw is stored, not passed on, because many
// tests expect one and still want the events that came before it. Payloads, when the session has a
// flow for them, are read to the end and dropped.
Outcome drain(RunSession& session) {
    Outcome outcome;
    try {
        while (auto event = session.events.next()) outcome.events.push_back(std::move(*event));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (session.payloadFlow) {
        while (session.payloadFlow->next()) {}
    }
    return outcome;
}

// The inputs of one run with defaults that succeed. Tests change fields before calling run, which
// reads them at that moment.
struct RunSetup {
    TemporaryFolder work;
    // Three tokens take three passes: the prefill pass chooses the first and two decode passes
    // choose the others.
    std::int64_t newTokens = 3;
    RunKnobs knobs;
    bool uncached = false;
    // The flagship scale checks the budget against the run's working floor.
    bool flagship = false;
    // 2^40 bytes, far above the one-byte minimum of the stated scale that run uses, so the budget
    // plays no part unless a test lowers it.
    std::uint64_t budget = std::uint64_t{1} << 40;
    // Called on the decode thread at each checkpoint the run reports. The session pointer is never
    // null here, because run holds the call back until the session is known.
    std::function<void(const K3RunCheckpoint&, RunSession*)> hook;
    // Ignores the reference it is given and answers with the shared artifact. Tests replace it to
    // alter the configuration or to refuse.
    K3ArtifactResolver resolver = [](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
        return smallArtifact().resolution();
    };
    // Every run's pipeline reads through a scripted device of this script, when set.
    std::optional<testing::ReadScript> script;

    // The five prompt ids are repeated in directGreedyIds and in the check of the record's
    // promptTokenIds; all three must change together. Each call names the same "run" folder inside
    // this setup's own temporary folder.
    RunRequest request() const {
        RunRequest r;
        r.model = ModelID{"kimi-k3"};
        r.artifact.root = smallArtifact().folder.file("artifact");
        r.prompt = Prompt::tokenIDs({3, 1, 4, 1, 5});
        r.memoryBudgetBytes = budget;
        r.maximumNewTokens = newTokens;
        r.knobs = knobs;
        r.workingDirectory = work.file("run");
        return r;
    }

    Outcome run() {
        // The hook runs on the decode thread, which may reach it before start has returned.
        std::atomic<RunSession*> current{nullptr};
        // Declared after current and before the runner on purpose: locals go in reverse order, so
        // the runner, which waits for its thread, is gone before the atomic that the hook reads.
        K3DecodeRunnerOptions options;
        options.uncachedReads = uncached;
        options.resolver = resolver;
        if (script) {
            // The script is copied into the factory, so each device starts from the unchanged
            // script and does not depend on this setup's optional.
            options.readDevice = [script = *script] { return std::make_unique<testing::ScriptedReadDevice>(script); };
        }
        if (hook) {
            // Wraps the test's hook so that it waits until the session's address has been
            // published below. Without the wait a checkpoint reached early would hand the hook a
            // null session to cancel.
            options.testHook = [this, &current](const K3RunCheckpoint& c) {
                RunSession* session = nullptr;
                while ((session = current.load()) == nullptr) std::this_thread::yield();
                hook(c, session);
            };
        }
        // In stated(1, 64) the first number is the minimum budget in bytes and the second the
        // maximum of new tokens, as the capabilities test shows.
        K3DecodeRunner runner(flagship ? K3DecodeRunner::Scale::flagship() : K3DecodeRunner::Scale::stated(1, 64),
                              K3DecodeRunner::Container::raw, options);
        RunSession session = runner.start(request());
        // Releases a hook that is already waiting. The address stays good because the session is a
        // local that is not moved before drain returns.
        current = &session;
        return drain(session);
    }
};

// The expected ids, computed without the runner: the same artifact, prompt and model, driven
// directly. The helper's ids include the one chosen after the prompt, so count - 1 is passed: for
// 3 ids it gets 2.
std::vector<std::int64_t> directGreedyIds(std::int64_t count) {
    const auto& a = smallArtifact();
    ArtifactWeightSource::Opening opening;
    opening.layersDirectory = a.artifact.layersDirectory();
    opening.globalsDirectory = a.artifact.globalsDirectory();
    opening.config = a.artifact.config();
    // One pipeline for the dense and the routed reads, priced as a run prices it.
    opening.makePipeline = [&](const std::vector<FlagshipLayerStreams>& streams) {
        // Built from the streams the source hands over, so the arena plan follows the artifact's
        // own layout.
        return std::make_shared<ReadPipeline>(
            K3ReadArenaPlan::of(streams, ExpertFetchGranularity::perExpert, a.artifact.config().numExpertsPerToken)
                .pipelineConfiguration(3, false));
    };
    auto source = ArtifactWeightSource::open(opening);
    // The backend takes its streams, pipeline and read order from the source, so both read through
    // one pipeline. Source, backend and model are declared in that order so that each is destroyed
    // before what it was built from.
    auto backend = std::make_unique<FlagshipRoutedExpertBackend>(
        source->streams(), FlagshipRoutedExpertBackend::Configuration{}, source->pipeline(), source->readOrder());
    K3Model model(source->config(), *source, *backend);
    return generateGreedy(model, {3, 1, 4, 1, 5}, count - 1).second;
}

TEST(K3DecodeRunnerRun, GeneratesTheModelsGreedyIdsWithEventsInOrder) {
    RunSetup setup;
    const Outcome outcome = setup.run();
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    const RunSummary* summary = outcome.summary();
    ASSERT_NE(summary, nullptr);
    // summary also accepts a cancelled run, so the kind of the last event needs its own check.
    ASSERT_NE(outcome.events.back().as<RunEvent::Finished>(), nullptr);
    EXPECT_EQ(summary->tokenIDs, directGreedyIds(3));
    // accepted first, then the held-back admission lines.
    ASSERT_NE(outcome.events.front().as<RunEvent::Accepted>(), nullptr);
    const auto logs = outcome.logs();
    ASSERT_GE(logs.size(), 4u);
    EXPECT_EQ(logs[0], "artifact: " + smallArtifact().folder.file("artifact"));
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the line is left open.
    EXPECT_EQ(logs[1].rfind("budget: ", 0), 0u);
    EXPECT_EQ(logs[2], "config (test): 4 layers, 16 experts top-2, hidden 32");
    std::size_t tokens = 0;
    std::size_t phaseLines = 0;
    std::size_t layerPhases = 0;
    for (const auto& e : outcome.events) {
        if (const auto* t = e.as<RunEvent::Token>()) {
            // Indices count from 0 in the order the events arrive, and only index 0 may be marked
            // as the prefill token.
            EXPECT_EQ(t->token.index, static_cast<std::int64_t>(tokens));
            EXPECT_EQ(t->token.isPrefillToken, tokens == 0);
            ++tokens;
        }
        // Layer 1 of 4 is announced once in each pass, so counting its lines counts the passes:
        // three for three tokens.
        if (const auto* p = e.as<RunEvent::Phase>(); p && p->phase.detail.rfind("layer 1/4 \u2014 ", 0) == 0)
            ++layerPhases;
        if (const auto* l = e.as<RunEvent::Log>(); l && l->line.rfind("[k3 phase] ", 0) == 0) ++phaseLines;
    }
    EXPECT_EQ(tokens, 3u);
    EXPECT_EQ(layerPhases, 3u);
    EXPECT_EQ(phaseLines, 3u);
    const auto record = outcome.record();
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record["generatedTokenIds"], nlohmann::json(summary->tokenIDs));
    EXPECT_EQ(record["promptTokenIds"], nlohmann::json(std::vector<std::int64_t>{3, 1, 4, 1, 5}));
    EXPECT_EQ(record["handle"], nlohmann::json(summary->handle));
    EXPECT_EQ(record["outcome"], "finished");
    EXPECT_EQ(record["phaseSummaries"].size(), 3u);
    // The nine pass terms and the two read-activity terms beside the pass.
    EXPECT_EQ(record["phaseSummaries"][0]["terms"].size(), 11u);
    EXPECT_TRUE(record["bytesBalanced"].get<bool>());
    EXPECT_TRUE(record["teardown"]["sourceShutDown"].get<bool>());
    ASSERT_TRUE(summary->logitsDigest.has_value());
    EXPECT_EQ(summary->logitsDigest->hex, record["logitsSHA256"]);
    // The digest belongs to the last token: index 2 of the three, counted from 0.
    EXPECT_EQ(summary->logitsDigest->tokenIndex, 2);
    EXPECT_EQ(summary->resultJSONFilename, "k3-decode-run.json");
}

// One way of reading the weights. The uncached flag stands beside the knobs because it goes into
// the runner's options and not into the request.
struct IdentityCase {
    std::string name;
    RunKnobs knobs;
    bool uncached = false;
};

// GoogleTest finds this by argument-dependent lookup and then shows the case's name in its
// messages instead of the object's bytes.
void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }

// Applies one change to default knobs and returns them, so a case can be written as a single
// expression in the list of values.
RunKnobs knobsWith(std::function<void(RunKnobs&)> set) {
    RunKnobs knobs;
    set(knobs);
    return knobs;
}

class K3DecodeRunnerIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(K3DecodeRunnerIdentity, TheLogitsDigestDoesNotDependOnHowWeightsAreRead) {
    // The digest of a run with default settings, computed once and shared by the cases that run in
    // this process. A failed run gives an empty string, which the next assertion refuses before
    // anything is compared with it.
    static const std::string reference = [] {
        RunSetup setup;
        const Outcome outcome = setup.run();
        return outcome.summary() && outcome.summary()->logitsDigest ? outcome.summary()->logitsDigest->hex
                                                                    : std::string();
    }();
    ASSERT_FALSE(reference.empty());
    RunSetup setup;
    setup.knobs = GetParam().knobs;
    setup.uncached = GetParam().uncached;
    const Outcome outcome = setup.run();
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    ASSERT_NE(outcome.summary(), nullptr);
    ASSERT_TRUE(outcome.summary()->logitsDigest.has_value());
    EXPECT_EQ(outcome.summary()->logitsDigest->hex, reference);
    // The record says which read path was taken.
    const auto readPath = outcome.record()["readPath"];
    EXPECT_EQ(readPath["uncachedRequested"].get<bool>(), GetParam().uncached);
    // Dense bytes count as uncached whether they were read directly or dropped from the cache
    // after the read, so the two counters are added.
    const auto denseUncached =
        readPath["denseDirectBytes"].get<std::uint64_t>() + readPath["denseCacheDroppedBytes"].get<std::uint64_t>();
    // Compares two booleans, so it checks both ways: an uncached run must have such bytes and a
    // cached run must have none.
    EXPECT_EQ(denseUncached > 0, GetParam().uncached);
}

// The last argument turns each case's name into the test's suffix, so names may hold only letters,
// digits and underscores and must differ from each other.
INSTANTIATE_TEST_SUITE_P(
    Cases, K3DecodeRunnerIdentity,
    ::testing::Values(IdentityCase{"DepthZero", knobsWith([](RunKnobs& k) { k.deterministicReadAheadLayers = 0; })},
                      IdentityCase{"PerTile",
                                   knobsWith([](RunKnobs& k) { k.granularity = ExpertFetchGranularity::perTile; })},
                      IdentityCase{"Uncached", RunKnobs{}, true}),
    [](const auto& info) { return info.param.name; });

// Reads landing in planted orders (every read of a run, dense and routed, through a scripted
// device whose buffers hold poison until a read completes): every pass's logits equal those of
// reads completed in order, bit for bit.
struct PlantedOrderCase {
    std::string name;
    testing::ReadScript script;
    // Used twice: as the knob for the run and as the ceiling that the record's peakInFlight must
    // not pass.
    std::int64_t queueDepth;
};
void PrintTo(const PlantedOrderCase& c, std::ostream* out) { *out << c.name; }

// Late holds the numbers of the reads to delay. The delay of 40 milliseconds is filled in for each
// script, also when that set is empty.
testing::ReadScript plantedScript(testing::ReadScript::Order order, std::size_t window,
                                  std::set<std::uint64_t> late = {}) {
    testing::ReadScript script;
    script.order = order;
    script.window = window;
    script.late = std::move(late);
    script.lateBy = std::chrono::milliseconds(40);
    return script;
}

// Every pass's logits of a run.
std::vector<std::vector<float>> passLogits(RunSetup& setup, Outcome* outcome = nullptr) {
    // Builds its own runner because the logits observer is set through the options, which
    // RunSetup::run does not expose. From the setup it takes only the resolver, the script and the
    // request; hook, uncached and flagship have no effect here.
    std::vector<std::vector<float>> logits;
    // The observer is called from the run while this thread drains events, so the append is
    // guarded.
    std::mutex lock;
    K3DecodeRunnerOptions options;
    options.resolver = setup.resolver;
    // The index argument is ignored: the order of the calls gives each pass its place in the
    // result.
    options.logitsObserver = [&](std::int64_t, const std::vector<float>& values) {
        std::lock_guard guard(lock);
        logits.push_back(values);
    };
    if (setup.script) {
        options.readDevice = [script = *setup.script] { return std::make_unique<testing::ScriptedReadDevice>(script); };
    }
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 64), K3DecodeRunner::Container::raw, options);
    RunSession session = runner.start(setup.request());
    Outcome drained = drain(session);
    // A null outcome means the caller wants only the logits, as the baseline below does.
    if (outcome) *outcome = std::move(drained);
    return logits;
}

class K3PlantedReadOrders : public ::testing::TestWithParam<PlantedOrderCase> {};

TEST_P(K3PlantedReadOrders, EveryPassGivesTheLogitsOfReadsInOrder) {
    // The baseline uses queue depth 1 and a default script, so one read at a time is in flight and
    // none can overtake another. If that run fails it yields fewer than three passes, and the size
    // check stops the test.
    static const std::vector<std::vector<float>> inOrder = [] {
        RunSetup setup;
        setup.knobs.queueDepth = 1;
        setup.script = testing::ReadScript{};
        return passLogits(setup);
    }();
    ASSERT_EQ(inOrder.size(), 3u);
    RunSetup setup;
    setup.knobs.queueDepth = GetParam().queueDepth;
    setup.script = GetParam().script;
    Outcome outcome;
    const std::vector<std::vector<float>> logits = passLogits(setup, &outcome);
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    ASSERT_EQ(logits.size(), inOrder.size());
    // Vector equality allows no tolerance, and a NaN would fail even against an equal run. The
    // pass number is printed on a mismatch.
    for (std::size_t pass = 0; pass < logits.size(); ++pass) EXPECT_EQ(logits[pass], inOrder[pass]) << pass;
    const auto reads = outcome.record()["readPipeline"];
    EXPECT_EQ(reads["failed"].get<std::uint64_t>(), 0u);
    // Zero held bytes at the end means that each buffer lent out for a read was given back.
    EXPECT_EQ(reads["heldBytes"].get<std::int64_t>(), 0);
    EXPECT_LE(reads["peakInFlight"].get<std::int64_t>(), GetParam().queueDepth);
}

// The first two cases use one number for both window and queue depth. The third delays read 7 with
// depth 4, which leaves room for up to three other reads in flight beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, K3PlantedReadOrders,
    ::testing::Values(PlantedOrderCase{"Reversed", plantedScript(testing::ReadScript::Order::reversed, 6), 6},
                      PlantedOrderCase{"Interleaved", plantedScript(testing::ReadScript::Order::interleaved, 4), 4},
                      PlantedOrderCase{"OneVeryLateRead", plantedScript(testing::ReadScript::Order::asStarted, 1, {7}),
                                       4}),
    [](const auto& info) { return info.param.name; });

TEST(K3DecodeRunnerReads, AFailedReadEndsTheRunTypedWithNothingLeftBehind) {
    // Taken before the run and compared afterwards, so pipeline threads that already exist in the
    // process do not disturb the check.
    const int threadsBefore = testing::readPipelineThreadCount();
    RunSetup setup;
    setup.knobs.queueDepth = 2;
    testing::ReadScript script;
    // Pairs read 12 with EIO, whose system text on Linux is the "Input/output error" looked for
    // below.
    script.failures = {{12, EIO}};
    setup.script = script;
    const Outcome outcome = setup.run();
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.errorText().find("Input/output error"), std::string::npos) << outcome.errorText();
    EXPECT_EQ(testing::readPipelineThreadCount(), threadsBefore);
}

TEST(K3DecodeRunnerReads, ACancellationMidLayerStopsEveryReadAndGivesEveryBufferBack) {
    const int threadsBefore = testing::readPipelineThreadCount();
    RunSetup setup;
    setup.knobs.queueDepth = 3;
    // Slow reads, so that reads are in flight when the run is cancelled.
    setup.script = plantedScript(testing::ReadScript::Order::reversed, 3);
    // Passes count from 0, so pass 1 is the first decode pass. Cancelling after its layer 1 leaves
    // later layers of the four undone.
    setup.hook = [](const K3RunCheckpoint& c, RunSession* session) {
        if (c.kind == K3RunCheckpoint::Kind::layerCompleted && c.pass == 1 && c.layer == 1) session->cancel();
    };
    const Outcome outcome = setup.run();
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    ASSERT_NE(outcome.events.back().as<RunEvent::Cancelled>(), nullptr);
    const auto reads = outcome.record()["readPipeline"];
    ASSERT_TRUE(reads.is_object());
    EXPECT_EQ(reads["heldBytes"].get<std::int64_t>(), 0);
    // Failed and cancelled are totals for the pipeline, while landed and requests are kept per
    // kind and summed in the loop. For example, 10 requests balance as 8 landed, 2 cancelled and 0
    // failed; a sum of 9 would mean one read without an ending.
    std::uint64_t ended = reads["failed"].get<std::uint64_t>() + reads["cancelled"].get<std::uint64_t>();
    std::uint64_t requests = 0;
    for (const auto& [name, kind] : reads["kinds"].items()) {
        ended += kind["landed"].get<std::uint64_t>();
        requests += kind["requests"].get<std::uint64_t>();
    }
    // Every read submitted ended: none was left at the device.
    EXPECT_EQ(ended, requests);
    EXPECT_EQ(testing::readPipelineThreadCount(), threadsBefore);
}

TEST(K3DecodeRunnerCancellation, BeforeTheOpeningSendsOnlyCancelled) {
    RunSetup setup;
    // Cancels at the checkpoint before anything is opened. Not even Accepted may be sent then, so
    // the one event is also the last.
    setup.hook = [](const K3RunCheckpoint& c, RunSession* session) {
        if (c.kind == K3RunCheckpoint::Kind::beforeOpening) session->cancel();
    };
    const Outcome outcome = setup.run();
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    ASSERT_EQ(outcome.events.size(), 1u);
    const auto* cancelled = outcome.events.front().as<RunEvent::Cancelled>();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_TRUE(cancelled->summary.tokenIDs.empty());
    EXPECT_EQ(cancelled->summary.headline.rfind("cancelled after 0 of 3 tokens, ", 0), 0u);
    const auto record = outcome.record();
    ASSERT_FALSE(record.is_null());
    // Values that no pass produced are left out of the record altogether, not written as null or
    // zero.
    EXPECT_FALSE(record.contains("prefillSeconds"));
    EXPECT_FALSE(record.contains("logitsSHA256"));
    // False because no source had been opened that could be shut down, while the working set still
    // counts as released.
    EXPECT_FALSE(record["teardown"]["sourceShutDown"].get<bool>());
    EXPECT_TRUE(record["teardown"]["deterministicWorkingSetReleased"].get<bool>());
}

TEST(K3DecodeRunnerCancellation, InsideAPassCountsOnlyTheTokensChosen) {
    RunSetup setup;
    setup.newTokens = 4;
    // Passes 0 and 1 have each chosen a token when pass 2 is cancelled, hence two tokens of four
    // and two entries in passSeconds. The interrupted pass adds neither, and with no final token
    // there is no logits digest or top gap.
    setup.hook = [](const K3RunCheckpoint& c, RunSession* session) {
        if (c.kind == K3RunCheckpoint::Kind::layerCompleted && c.pass == 2 && c.layer == 1) session->cancel();
    };
    const Outcome outcome = setup.run();
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    const auto* cancelled = outcome.events.back().as<RunEvent::Cancelled>();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled->summary.tokenIDs.size(), 2u);
    EXPECT_FALSE(cancelled->summary.logitsDigest.has_value());
    EXPECT_EQ(cancelled->summary.headline.rfind("cancelled after 2 of 4 tokens, ", 0), 0u);
    const auto record = outcome.record();
    EXPECT_EQ(record["passSeconds"].size(), 2u);
    EXPECT_FALSE(record.contains("top1Top2Gap"));
}

// Linux lists one entry per open descriptor here. The iterator's own descriptor is in the listing
// too, but it is in each count alike, so comparing two counts stays exact.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Counts the registered threads that carry the decode label, in a snapshot taken at the call.
std::size_t decodeThreads() {
    std::size_t count = 0;
    for (const auto& record : ThreadRegistry::shared().snapshot())
        if (record.label == "corvane.k3-decode") ++count;
    return count;
}

TEST(K3DecodeRunnerCancellation, AConsumerThatStopsListeningEndsTheRun) {
    RunSetup setup;
    // Enough tokens that the run still has work left when the consumer leaves after the first one.
    setup.newTokens = 50;
    K3DecodeRunnerOptions options;
    options.resolver = setup.resolver;
    {
        K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 64), K3DecodeRunner::Container::raw, options);
        // Held in an optional so that the session can be destroyed while the runner is still
        // alive.
        std::optional<RunSession> session = runner.start(setup.request());
        while (auto event = session->events.next()) {
            if (event->as<RunEvent::Token>() != nullptr) break;
        }
        session.reset();  // the consumer goes; the run's latch is set
        // The runner's destructor waits for the decode thread, which stops at its next check.
    }
    // Checked outside the inner scope, because only the runner's destructor makes sure that the
    // thread has ended.
    EXPECT_EQ(decodeThreads(), 0u);
}

TEST(K3DecodeRunnerFailure, ARefusalBeforeAcceptanceLeavesOnlyTheError) {
    RunSetup setup;
    // Tells the first resolution from later ones. It is atomic because those calls may come from
    // different threads.
    std::atomic<int> calls{0};
    setup.resolver = [&calls](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
        // The runner's own check passes; the engine's admission refuses.
        if (calls++ == 0) return smallArtifact().resolution();
        throw RunError(RunError::ArtifactNotReady{"gone"});
    };
    const std::size_t descriptorsBefore = openDescriptors();
    const Outcome outcome = setup.run();
    EXPECT_TRUE(outcome.events.empty());
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const RunError& error) {
        // Compares the whole case with its payload, so another reason text would fail as well.
        EXPECT_EQ(error.errorCase(), RunError::Case(RunError::ArtifactNotReady{"gone"}));
    }
    EXPECT_EQ(decodeThreads(), 0u);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    // The run folder may be missing or empty. The exists test comes first because is_empty throws
    // for a path that is not there.
    EXPECT_FALSE(std::filesystem::exists(setup.work.file("run")) && !std::filesystem::is_empty(setup.work.file("run")));
}

// The floor a flagship-scale run refuses below, taken from the refusal of a budget under it. A
// cache limit above the capability minimum puts the floor where a budget can reach it.
std::uint64_t flagshipWorkingFloor(RunSetup& setup) {
    // Changes the setup it is given. The budget of 8000000000 equals the flagship's capability
    // minimum, so it passes that check and is refused by the working floor instead. A return of 0
    // means that no floor was found, which the caller's assertion rejects.
    setup.flagship = true;
    setup.knobs.mlxCacheLimitBytes = std::int64_t{9000000000};
    setup.budget = 8000000000;
    const Outcome outcome = setup.run();
    EXPECT_TRUE(outcome.events.empty());
    if (!outcome.error) return 0;
    try {
        std::rethrow_exception(outcome.error);
    } catch (const RunError& error) {
        // Another kind of RunError falls through to the failure report below, as does an exception
        // of another type.
        if (const auto* below = std::get_if<RunError::BudgetBelowMinimum>(&error.errorCase())) return below->minimum;
    } catch (...) {}
    ADD_FAILURE() << outcome.errorText();
    return 0;
}

TEST(K3DecodeRunnerAdmission, TheBudgetFloorAdmitsItselfAndRefusesOneByteLess) {
    RunSetup probe;
    const std::uint64_t floor = flagshipWorkingFloor(probe);
    // The floor has to lie above the cache limit set in the probe.
    ASSERT_GT(floor, 9000000000u);

    RunSetup below;
    below.flagship = true;
    // The same limit as in the probe: the floor depends on it, so all three setups must agree.
    below.knobs.mlxCacheLimitBytes = std::int64_t{9000000000};
    below.budget = floor - 1;
    const Outcome refused = below.run();
    EXPECT_TRUE(refused.events.empty());
    EXPECT_EQ(refused.errorText(), "kimi-k3 asked for " + std::to_string(floor - 1) +
                                       " bytes; this runtime requires at least " + std::to_string(floor));

    RunSetup at;
    at.flagship = true;
    at.knobs.mlxCacheLimitBytes = std::int64_t{9000000000};
    at.budget = floor;
    const Outcome accepted = at.run();
    EXPECT_EQ(accepted.errorText(), "");
    ASSERT_NE(accepted.summary(), nullptr);
    EXPECT_EQ(accepted.summary()->tokenIDs.size(), 3u);
}

TEST(K3DecodeRunnerAdmission, PromptAndReplyMustFitThePositionCount) {
    // 5 prompt ids and N new tokens need 5 + N - 1 positions.
    for (const std::int64_t newTokens : {60, 61}) {
        RunSetup setup;
        setup.newTokens = newTokens;
        setup.resolver = [](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
            // A copy, so the lowered position count does not reach the shared artifact.
            K3RunArtifact artifact = smallArtifact().resolution();
            artifact.config.maximumPositionCount = 64;
            return artifact;
        };
        // An accepted run is cancelled at its first layer.
        setup.hook = [](const K3RunCheckpoint& c, RunSession* session) {
            if (c.kind == K3RunCheckpoint::Kind::layerCompleted) session->cancel();
        };
        const Outcome outcome = setup.run();
        if (newTokens == 60) {
            ASSERT_FALSE(outcome.error) << outcome.errorText();
            ASSERT_NE(outcome.events.front().as<RunEvent::Accepted>(), nullptr);
            EXPECT_NE(outcome.events.back().as<RunEvent::Cancelled>(), nullptr);
        } else {
            EXPECT_TRUE(outcome.events.empty());
            EXPECT_EQ(outcome.errorText(), RunError(RunError::PromptNotSupported{
                                                        "the prompt (5 ids) and the requested reply (61 tokens) pass "
                                                        "the K3 configuration's 64 positions"})
                                               .description());
        }
    }
}

TEST(K3DecodeRunnerValidation, RefusesInOrder) {
    K3DecodeRunnerOptions options;
    // Answers with a coded artifact to a raw runner, so the layout mismatch is present in all
    // three steps and shows which check comes first.
    options.resolver = [](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
        K3RunArtifact coded = smallArtifact().resolution();
        coded.coded = true;
        return coded;
    };
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 64), K3DecodeRunner::Container::raw, options);
    RunSetup setup;
    RunRequest request = setup.request();
    // Both the knob and the layout are wrong now, and the knob's range must be reported.
    request.knobs.deterministicReadAheadLayers = 2;
    try {
        runner.validate(request);
        // Reached only if validate accepts the request. FAIL returns from the test, so the later
        // steps are skipped.
        FAIL();
    } catch (const RunError& error) {
        EXPECT_EQ(error.errorCase(), RunError::Case(RunError::KnobOutOfRange{"deterministicReadAheadLayers", "2",
                                                                             "0 (off) or 1 (one layer)"}));
    }
    // With the knob in range, the layout mismatch comes to light.
    request.knobs.deterministicReadAheadLayers = 0;
    try {
        runner.validate(request);
        FAIL();
    } catch (const RunError& error) {
        EXPECT_EQ(error.errorCase(), RunError::Case(RunError::ArtifactLayoutMismatch{
                                         ArtifactLayout::k3FlagshipLayerStreams, request.artifact.root.string()}));
    }
    // The layout is still wrong, yet the unsupported knob is reported: knob checks come before the
    // artifact's layout.
    request.knobs.expertPoolSlots = 4;
    try {
        runner.validate(request);
        FAIL();
    } catch (const RunError& error) {
        EXPECT_TRUE(std::holds_alternative<RunError::KnobNotSupported>(error.errorCase()));
    }
}

TEST(K3DecodeRunnerCapabilities, StatedAndFlagshipLimits) {
    // The coded container changes both the model id and the layout that the runner reports.
    const K3DecodeRunner stated(K3DecodeRunner::Scale::stated(1000, 16), K3DecodeRunner::Container::coded);
    const RunnerCapabilities c = stated.capabilities();
    EXPECT_EQ(c.model, ModelID{"kimi-k3-coded"});
    EXPECT_EQ(c.layout, ArtifactLayout::k3FlagshipLayerStreamsCoded);
    EXPECT_EQ(c.minimumBudgetBytes, 1000u);
    EXPECT_EQ(c.maximumNewTokens, 16);
    // Here the default equals the small maximum of 16, while the flagship below has a default of
    // 64 under a maximum of 1048576.
    EXPECT_EQ(c.defaultNewTokens, 16);
    EXPECT_FALSE(c.acceptsTextPrompts);
    EXPECT_TRUE(c.supportsPinPlan);
    EXPECT_EQ(c.tokenEventGranularity, TokenEventGranularity::perPass);
    const K3DecodeRunner flagship(K3DecodeRunner::Scale::flagship(), K3DecodeRunner::Container::raw);
    // flagshipWorkingFloor uses this same number as its budget, so the two must change together.
    EXPECT_EQ(flagship.capabilities().minimumBudgetBytes, 8000000000u);
    EXPECT_EQ(flagship.capabilities().maximumNewTokens, 1048576);
    EXPECT_EQ(flagship.capabilities().defaultNewTokens, 64);
}

}  // namespace
}  // namespace corvane
