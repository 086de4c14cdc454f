// A V4.1 conversation's session through admitted workloads over the generated unit artifact: a
// second turn continues from the file the first one wrote and answers as a fresh run does; a
// damaged file is replayed to the same answer; the checkpointer writes when its cadence says.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/WorkloadPasses.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using v41runnertest::AdmissionRig;
using v41runnertest::generate;
using v41runnertest::Generation;
using v41runnertest::promptIDs;
using Checkpoint = DeepSeekV41SessionOptions::Checkpoint;

// A folder for one test's session files, removed at the end.
struct SessionFolder {
    fs::path path;
    explicit SessionFolder(const std::string& tag)
        : path(fs::temp_directory_path() / ("v41-sessions-" + tag + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~SessionFolder() { fs::remove_all(path); }
};

struct Turn {
    Generation generation;
    DeepSeekV41SessionRecord account;
};

// One turn: `prompt` admitted with the session options (absent: none), generated and released.
Turn runTurn(const std::string& tag, const std::vector<std::int64_t>& prompt, std::int64_t newTokens,
             const std::optional<DeepSeekV41SessionOptions>& options) {
    AdmissionRig rig(tag);
    rig.request.prompt = Prompt::tokenIDs(prompt);
    rig.request.maximumNewTokens = newTokens;
    rig.factory.session = options;
    const auto workload = rig.admit();
    Turn turn{generate(*workload, prompt, newTokens, 4), {}};
    workload->release();
    if (workload->sessionRecord()) turn.account = *workload->sessionRecord();
    return turn;
}

DeepSeekV41SessionOptions sessionOptions(const fs::path& restoreFrom, const fs::path& writeTo,
                                         std::int64_t firstTurnTokens, Checkpoint checkpoint = Checkpoint::atRelease) {
    DeepSeekV41SessionOptions options;
    options.restoreFrom = restoreFrom;
    options.writeTo = writeTo;
    options.firstTurnTokenCount = firstTurnTokens;
    options.checkpoint = checkpoint;
    return options;
}

TEST(V41WorkloadSession, ASecondTurnContinuesFromTheFileAndAnswersAsAFreshRunDoes) {
    const SessionFolder folder("turns");
    const fs::path file = folder.path / "conversation.v41session";
    constexpr std::int64_t firstTurnTokens = 9;
    constexpr std::int64_t replyTokens = 4;
    std::int64_t vocabulary = 0;
    {
        AdmissionRig probe("turns-vocabulary");
        vocabulary = probe.vocabularySize;
    }
    const std::vector<std::int64_t> first = promptIDs(firstTurnTokens, vocabulary);

    // Turn 1: no file yet; the reply's last id is chosen but never fed, so the state holds the
    // prompt and all reply ids but that one.
    const Turn one = runTurn("turn-1", first, replyTokens, sessionOptions(file, file, firstTurnTokens));
    EXPECT_EQ(one.account.path, DeepSeekV41SessionRecord::Path::firstTurn);
    EXPECT_EQ(one.account.fallbackReason, "no session state was found");
    EXPECT_EQ(one.account.restoredFrom, file.string());
    EXPECT_FALSE(one.account.restoreSeconds.has_value());
    EXPECT_EQ(one.account.snapshotWrites, 1);
    EXPECT_EQ(one.account.snapshotPositions, firstTurnTokens + replyTokens - 1);
    EXPECT_EQ(one.account.snapshotWrittenTo, file.string());
    ASSERT_TRUE(fs::exists(file));

    // Turn 2: the first prompt, the reply's ids and a new user turn.
    std::vector<std::int64_t> second = first;
    second.insert(second.end(), one.generation.ids.begin(), one.generation.ids.end());
    const std::vector<std::int64_t> newTurn = promptIDs(3, vocabulary, 5);
    second.insert(second.end(), newTurn.begin(), newTurn.end());
    const fs::path damaged = folder.path / "damaged.v41session";
    fs::copy_file(file, damaged);

    const Turn continued = runTurn("turn-2", second, 3, sessionOptions(file, file, firstTurnTokens));
    const auto* path = std::get_if<DeepSeekV41PromptSchedule::Continued>(&continued.generation.schedule.path);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->reusedPositions, firstTurnTokens + replyTokens - 1);
    EXPECT_TRUE(continued.generation.schedule.block.empty());
    EXPECT_EQ(continued.account.path, DeepSeekV41SessionRecord::Path::continued);
    EXPECT_EQ(continued.account.reusedPositions, firstTurnTokens + replyTokens - 1);
    EXPECT_TRUE(continued.account.restoreSeconds.has_value());
    EXPECT_FALSE(continued.account.fallbackReason.has_value());
    EXPECT_EQ(continued.account.snapshotPositions, static_cast<std::int64_t>(second.size()) + 3 - 1);

    // The damaged copy: one byte of the middle flipped. Not restored, the first turn replayed and
    // every later id fed one at a time: the very passes the continued run's state went through.
    {
        std::fstream bytes(damaged, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekg(static_cast<std::streamoff>(fs::file_size(damaged) / 2));
        const char byte = static_cast<char>(bytes.get() ^ 0x5A);
        bytes.seekp(static_cast<std::streamoff>(fs::file_size(damaged) / 2));
        bytes.put(byte);
    }
    const Turn replayed = runTurn("turn-2-replayed", second, 3, sessionOptions(damaged, damaged, firstTurnTokens));
    EXPECT_TRUE(std::holds_alternative<DeepSeekV41PromptSchedule::Replayed>(replayed.generation.schedule.path));
    EXPECT_EQ(replayed.account.path, DeepSeekV41SessionRecord::Path::replayed);
    ASSERT_TRUE(replayed.account.fallbackReason.has_value());
    EXPECT_TRUE(replayed.account.fallbackReason->starts_with("the session state was not restored: "))
        << *replayed.account.fallbackReason;
    EXPECT_TRUE(replayed.account.restoreSeconds.has_value());
    EXPECT_EQ(replayed.generation.ids, continued.generation.ids);
    EXPECT_EQ(replayed.generation.logits, continued.generation.logits);

    // A fresh run of the whole second prompt, without a session.
    const Turn fresh = runTurn("turn-2-fresh", second, 3, std::nullopt);
    EXPECT_EQ(fresh.generation.ids, continued.generation.ids);
}

// Every-pass writes after each pass and release adds nothing for a position already written;
// at-release writes once, at release; a run released before any pass writes nothing and says why.
TEST(V41WorkloadSession, TheCheckpointerWritesWhenItsCadenceSays) {
    struct Case {
        const char* name;
        Checkpoint cadence;
        std::int64_t newTokens;  // 0: released before any pass
        std::int64_t writesBeforeRelease;
        std::int64_t writes;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"every pass", Checkpoint::everyPass, 3, 3, 3, std::nullopt},
        {"at release", Checkpoint::atRelease, 3, 0, 1, std::nullopt},
        {"nothing to write", Checkpoint::everyPass, 0, 0, 0, "no complete generation state to write"},
    };
    const SessionFolder folder("cadence");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder.path / (std::to_string(&c - cases) + ".v41session");
        AdmissionRig rig(std::string("cadence-") + std::to_string(&c - cases));
        const std::vector<std::int64_t> prompt = promptIDs(5, rig.vocabularySize);
        rig.request.prompt = Prompt::tokenIDs(prompt);
        rig.request.maximumNewTokens = std::max<std::int64_t>(c.newTokens, 1);
        DeepSeekV41SessionOptions options;
        options.writeTo = file;
        options.checkpoint = c.cadence;
        rig.factory.session = options;
        const auto workload = rig.admit();
        ASSERT_TRUE(workload->sessionRecord().has_value());
        if (c.newTokens > 0) generate(*workload, prompt, c.newTokens, 2);
        ASSERT_NE(workload->session().checkpointer(), nullptr);
        EXPECT_EQ(static_cast<std::int64_t>(workload->session().checkpointer()->seconds().size()),
                  c.writesBeforeRelease);
        workload->release();
        const DeepSeekV41SessionRecord account = *workload->sessionRecord();
        EXPECT_EQ(account.snapshotWrites.value_or(0), c.writes);
        EXPECT_EQ(account.snapshotRefusal, c.refusal);
        EXPECT_EQ(fs::exists(file), c.writes > 0);
        if (c.writes > 0) {
            EXPECT_EQ(account.snapshotPositions, 5 + c.newTokens - 1);
        }
        workload->release();
        EXPECT_EQ(workload->sessionRecord()->snapshotWrites.value_or(0), c.writes);
    }
}

TEST(V41WorkloadSession, AReleasedWorkloadRefusesToPlanASession) {
    const SessionFolder folder("released");
    AdmissionRig rig("session-released");
    DeepSeekV41SessionOptions options;
    options.restoreFrom = folder.path / "absent.v41session";
    rig.factory.session = options;
    const auto workload = rig.admit();
    workload->release();
    try {
        workload->prepareSession({1, 2, 3}, 4, 1);
        ADD_FAILURE() << "planned";
    } catch (const RunError& error) {
        EXPECT_EQ(error.errorCase(),
                  RunError::Case(RunError::ArtifactNotReady{"the V4.1 workload was already released"}));
    }
}

}  // namespace
}  // namespace corvane
