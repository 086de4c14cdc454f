// A V4.1 conversation's second turn through the runner over the generated unit artifact: from the
// session file the first turn wrote it continues; from a damaged copy it says why the state was
// not restored and replays the first turn; either way it answers as a fresh run without a session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/V41RunnerDrive.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using v41runnertest::AdmissionRig;
using v41runnertest::driveV41Run;
using v41runnertest::V41RunOutcome;

constexpr std::int64_t sessionTurnFirstTokens = 9;
constexpr std::int64_t sessionTurnReplyTokens = 4;

V41RunOutcome runSessionTurn(const AdmissionRig& rig, const std::vector<std::int64_t>& prompt,
                             const std::optional<fs::path>& sessionFile) {
    auto factory = std::make_shared<DeepSeekV41ArtifactWorkloadFactory>(rig.factory);
    if (sessionFile) {
        DeepSeekV41SessionOptions options;
        options.restoreFrom = *sessionFile;
        options.writeTo = *sessionFile;
        options.firstTurnTokenCount = sessionTurnFirstTokens;
        factory->session = options;
    }
    DeepSeekV41DecodeRunnerOptions options;
    options.engineSettings.capturesEnvironment = false;
    RunRequest request = rig.request;
    request.prompt = Prompt::tokenIDs(prompt);
    return driveV41Run(
        std::make_unique<DeepSeekV41DecodeRunner>(DeepSeekV41RunnerScale::stated(3'410'000'000, 64), factory, options),
        request);
}

// The first line that begins with `start`, or "".
std::string sessionTurnLogLine(const V41RunOutcome& run, const std::string& start) {
    for (const std::string& line : run.logs) {
        if (line.starts_with(start)) return line;
    }
    return "";
}

TEST(V41RunnerSessionTurns, ASecondTurnContinuesOrReplaysADamagedFileToTheFreshAnswer) {
    AdmissionRig rig("runner-session-turns");
    rig.request.maximumNewTokens = sessionTurnReplyTokens;
    rig.request.model = ModelID::deepseekV41Flash;
    const TemporaryFolder sessions("corvane-v41-runner-sessions-");
    const fs::path file = sessions.file("conversation.v41session");
    const fs::path damaged = sessions.file("damaged.v41session");

    const std::vector<std::int64_t> first = v41runnertest::promptIDs(sessionTurnFirstTokens, rig.vocabularySize);
    const V41RunOutcome one = runSessionTurn(rig, first, file);
    ASSERT_EQ(one.error, "");
    ASSERT_EQ(one.ids.size(), static_cast<std::size_t>(sessionTurnReplyTokens)) << "the reply ended early";
    EXPECT_EQ(one.document()["session"].value("path", ""), "first-turn");
    ASSERT_TRUE(fs::exists(file));

    // Turn 2: the first prompt, the reply and a new user turn of three ids.
    std::vector<std::int64_t> second = first;
    second.insert(second.end(), one.ids.begin(), one.ids.end());
    const std::vector<std::int64_t> newTurn = v41runnertest::promptIDs(3, rig.vocabularySize, 5);
    second.insert(second.end(), newTurn.begin(), newTurn.end());
    fs::copy_file(file, damaged);
    {
        // One byte in the middle of the copy flipped.
        std::fstream bytes(damaged, std::ios::in | std::ios::out | std::ios::binary);
        const auto middle = static_cast<std::streamoff>(fs::file_size(damaged) / 2);
        bytes.seekg(middle);
        const char byte = static_cast<char>(bytes.get() ^ 0x5A);
        bytes.seekp(middle);
        bytes.put(byte);
    }

    const V41RunOutcome fresh = runSessionTurn(rig, second, std::nullopt);
    ASSERT_EQ(fresh.error, "");
    ASSERT_FALSE(fresh.logitsDigest().empty());
    EXPECT_FALSE(fresh.document().contains("session"));

    const V41RunOutcome continued = runSessionTurn(rig, second, file);
    ASSERT_EQ(continued.error, "");
    const nlohmann::json continuedSession = continued.document()["session"];
    EXPECT_EQ(continuedSession.value("path", ""), "continued");
    EXPECT_EQ(continuedSession.value("reusedPositions", 0), sessionTurnFirstTokens + sessionTurnReplyTokens - 1);
    EXPECT_TRUE(
        sessionTurnLogLine(continued, "V4.1 continued: ")
            .starts_with("V4.1 continued: " + std::to_string(sessionTurnFirstTokens + sessionTurnReplyTokens - 1) +
                         " positions restored, then "))
        << sessionTurnLogLine(continued, "V4.1 continued: ");
    EXPECT_EQ(continued.ids, fresh.ids);
    EXPECT_EQ(continued.logitsDigest(), fresh.logitsDigest());

    const V41RunOutcome replayed = runSessionTurn(rig, second, damaged);
    ASSERT_EQ(replayed.error, "");
    const nlohmann::json replayedSession = replayed.document()["session"];
    EXPECT_EQ(replayedSession.value("path", ""), "replayed");
    EXPECT_EQ(replayedSession.value("restoredFrom", ""), damaged.string());
    const std::string reason = replayedSession.value("fallbackReason", "");
    // The reader's refusal, after the fallback's own words.
    EXPECT_TRUE(reason.starts_with("the session state was not restored: V4.1 session state refused at ")) << reason;
    // The replay line names the first block and ends with the same reason.
    const std::string replayLine = sessionTurnLogLine(replayed, "V4.1 replay: ");
    EXPECT_TRUE(replayLine.starts_with("V4.1 replay: " + std::to_string(sessionTurnFirstTokens) + "-id first block"))
        << replayLine;
    EXPECT_TRUE(replayLine.ends_with("; " + reason)) << replayLine;
    EXPECT_EQ(replayed.ids, fresh.ids);
    EXPECT_EQ(replayed.logitsDigest(), fresh.logitsDigest());
}

}  // namespace
}  // namespace corvane
