// The run controller over the K3 decode runner at a stated scale, on the unit preset's published
// tiny artifact: a finished turn with its trace, a stop after the first token, and a damaged
// artifact.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"
#include "run-control/testing/TraceFileLines.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

// Shared by all tests here, so it is only read. The test that damages an artifact works on a copy.
const k3generator::PublishedTinyK3& controllerK3Model() {
    static const k3generator::PublishedTinyK3 model = k3generator::cachedPublishedUnitTinyK3();
    return model;
}

// The budget is 2 to the power 40 bytes, 1 TiB, so that memory does not limit a run of the tiny
// model. Trace and layer count are left unset, and a test that needs them adds them before it
// starts the turn.
RunController::Start controllerK3Start(const std::string& root, const std::string& work, std::int64_t tokens) {
    RunController::Start start;
    start.request.model = K3DecodeRunner::modelID(K3DecodeRunner::Container::raw);
    start.request.artifact.root = root;
    start.request.prompt = Prompt::tokenIDs(controllerK3Model().checkpoint.options.probePrompt);
    start.request.memoryBudgetBytes = std::uint64_t{1} << 40;
    start.request.maximumNewTokens = tokens;
    start.request.workingDirectory = work;
    return start;
}

// OpenSSL's digest of the ids' decimal texts joined by ",".
std::string controllerK3OpenSSLDigest(const std::vector<std::int64_t>& ids) {
    std::string text;
    // The comma goes before every id but the first: the ids 5 and 12 give "5,12", and no ids give
    // an empty text.
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::to_string(ids[i]);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hexString(std::span<const std::uint8_t>(digest, sizeof digest));
}

// The executor is declared before the controller because the controller is created over it, and so
// it is also destroyed after it. The callback holds this object's address, so a turn must stay
// where it was constructed.
struct K3Turn {
    TemporaryFolder work{"corvane-controller-k3-"};
    ManualMainExecutor main;
    std::shared_ptr<RunController> controller = RunController::create(main);
    int ended = 0;
    K3Turn() {
        controller->setOnTurnEnded([this](const RunSnapshot&) { ++ended; });
    }
    // The controller's progress is seen by pumping the executor from the test's own thread. The
    // wait gives up after five minutes, so callers assert the result before they read the final
    // state.
    bool pumpUntilEnded() {
        return main.pumpUntil([&] { return !controller->snapshot().state.isLive(); }, std::chrono::minutes(5));
    }
};

TEST(RunControllerK3, AFinishedTurnMatchesItsSummaryAndItsTrace) {
    K3Turn turn;
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw);
    RunTraceRecorder::Options options;
    // Without heartbeats, the trace holds no lines that depend on how long the run takes.
    options.schedulesHeartbeat = false;
    auto recorder = RunTraceRecorder::make(turn.work.path() + "/RunTraces", Uuid::random(),
                                           std::chrono::system_clock::now(), false, options);
    ASSERT_TRUE(recorder);
    RunController::Start start = controllerK3Start(controllerK3Model().plain->root, turn.work.path(), 4);
    // The trace and the layer count must be set before the start is moved into the controller. The
    // test keeps its own pointer to the recorder to read the file afterwards.
    start.trace = recorder;
    start.layerCount = controllerK3Model().checkpoint.options.config.numHiddenLayers;
    turn.controller->start(runner, std::move(start));
    ASSERT_TRUE(turn.controller->snapshot().state.is<RunSnapshot::State::Running>());
    ASSERT_TRUE(turn.pumpUntilEnded());
    const RunSnapshot& snapshot = turn.controller->snapshot();
    ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Finished>()) << snapshot.log.back();
    ASSERT_TRUE(snapshot.summary.has_value());
    // The tokens gathered one by one during the run must be the same ids, in the same order, as
    // those the summary reports at its end.
    std::vector<std::int64_t> tokenIDs;
    for (const auto& token : snapshot.tokens) tokenIDs.push_back(token.tokenID);
    EXPECT_EQ(tokenIDs, snapshot.summary->tokenIDs);
    EXPECT_FALSE(tokenIDs.empty());
    EXPECT_EQ(snapshot.accountingCheck(), MetricEvidenceStatus::valid());
    EXPECT_EQ(turn.ended, 1);

    // The trace must be fully written before it is read, or its last line might not yet be the end
    // record.
    recorder->waitUntilWritten();
    const auto lines = testing_support::traceFileLines(recorder->path());
    ASSERT_FALSE(lines.empty());
    const nlohmann::json& end = lines.back();
    EXPECT_EQ(end["kind"], "end");
    EXPECT_EQ(end["outcome"], "finished");
    // The expected digest is computed with OpenSSL directly, so the check does not lean on the
    // code that wrote the trace.
    EXPECT_EQ(end["tokenIDsSHA256"], controllerK3OpenSSLDigest(snapshot.summary->tokenIDs));
    EXPECT_EQ(end["budgetRespected"], true);
}

TEST(RunControllerK3, AStopAfterTheFirstTokenEndsCancelled) {
    K3Turn turn;
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw);
    // Asks for 16 tokens so that work remains when the stop comes after the first. Fewer than 16
    // at the end shows that the stop cut the run short.
    turn.controller->start(runner, controllerK3Start(controllerK3Model().plain->root, turn.work.path(), 16));
    ASSERT_TRUE(
        turn.main.pumpUntil([&] { return !turn.controller->snapshot().tokens.empty(); }, std::chrono::minutes(5)));
    turn.controller->stop();
    ASSERT_TRUE(turn.pumpUntilEnded());
    EXPECT_TRUE(turn.controller->snapshot().state.is<RunSnapshot::State::Cancelled>())
        << turn.controller->snapshot().log.back();
    EXPECT_LT(turn.controller->snapshot().tokens.size(), 16u);
    EXPECT_EQ(turn.ended, 1);
}

// The runner's own refusal or failure of a request, met without the controller.
std::string controllerK3RunnerError(K3DecodeRunner& runner, const RunRequest& request) {
    try {
        runner.validate(request);
        RunSession session = runner.start(request);
        // The events are read to the end because damage may show only while the run is under way,
        // after validation and start have passed.
        while (session.events.next()) {}
    } catch (const std::exception& error) {
        return error.what();
    }
    // An empty text means the request ran without error, which the caller has to rule out before
    // comparing messages.
    return {};
}

TEST(RunControllerK3, ADamagedArtifactShowsTheRunnersExactError) {
    K3Turn turn;
    const std::filesystem::path copy = turn.work.path() + "/artifact";
    testing_support::copyTestArtifact(controllerK3Model().plain->root, copy);
    // Cut the largest file of the artifact in half.
    std::filesystem::path largest;
    std::uintmax_t largestSize = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(copy)) {
        // Empty files are never chosen, as the size must exceed the starting 0. Of equally large
        // files the first one met is kept.
        if (entry.is_regular_file() && entry.file_size() > largestSize) {
            largest = entry.path();
            largestSize = entry.file_size();
        }
    }
    ASSERT_FALSE(largest.empty());
    // The copied file may be read-only, and it has to be writable before it can be cut.
    std::filesystem::permissions(largest, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::filesystem::resize_file(largest, largestSize / 2);

    // The expected message comes from a separate runner over the same damaged copy, so the
    // controller's runner starts fresh.
    K3DecodeRunner direct(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw);
    const std::string expected =
        controllerK3RunnerError(direct, controllerK3Start(copy.string(), turn.work.path(), 4).request);
    ASSERT_FALSE(expected.empty());

    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw);
    turn.controller->start(runner, controllerK3Start(copy.string(), turn.work.path(), 4));
    ASSERT_TRUE(turn.pumpUntilEnded());
    const RunSnapshot& snapshot = turn.controller->snapshot();
    // Damage may be met at either of two moments. A run refused before it began does not count as
    // an ended turn, so the callback stays silent. A run that had begun halts instead: the
    // callback fires once, and the runner's message is both the fault's text and the last log
    // line.
    if (const auto* refused = snapshot.state.as<RunSnapshot::State::Refused>()) {
        EXPECT_EQ(refused->error.description(), expected);
        EXPECT_EQ(turn.ended, 0);
    } else {
        const auto* halted = snapshot.state.as<RunSnapshot::State::Halted>();
        ASSERT_NE(halted, nullptr);
        EXPECT_EQ(faultMessage(halted->fault.kind), expected);
        EXPECT_EQ(snapshot.log.back(), expected);
        EXPECT_EQ(turn.ended, 1);
    }
}

}  // namespace
}  // namespace corvane
