// A run's session over the model of the generated unit artifact, with session files that model
// writes: restore (missing, corrupt and mismatched files, a continued state installed, planning
// refusals, a released workload, no options) and the checkpointer's writes (every pass, at
// release, a failed write after a success and its retry at release, nothing to write, no file
// named), each seen through the record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41RunSession.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;
using Path = DeepSeekV41SessionRecord::Path;
using Checkpoint = DeepSeekV41SessionOptions::Checkpoint;
using Shape = DeepSeekV41LaterTurnShape;

// The files written here, the sessions and the reader in expectFileHolds share this binding and
// the revision below, so a refusal in these tests has to come from something other than a mismatch
// of either.
const DeepSeekV41SessionBinding binding{"unit-publication", std::string(64, 'b')};
const std::string inferenceRevision(40, 'd');
// Leaves room for the longest turn here, which reaches 13 positions: 9 prompt ids, 2 decoded and 2
// new ones.
constexpr std::int64_t positionLimit = 40;

// One model serves all the tests. What a turn has consumed lives in the separate generation state,
// so tests share the weights without sharing progress.
DeepSeekV41Model& model() { return *v41modeltesting::shared().model; }

// The tests rely on a shorter prompt being a prefix of a longer one: a file written from prompt(5)
// is continued by prompt(9), leaving 4 new ids.
Ids prompt(std::int64_t n) { return v41modeltesting::promptIDs(n, v41modeltesting::unitConfig().vocabularySize); }

// Returns a path with nothing at it. The process id keeps test processes running at once apart,
// and remove_all also clears a folder left under the name. Calling it again with the same name
// therefore deletes what an earlier call's user wrote.
fs::path sessionFile(const std::string& name) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("v41-run-session-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path file = folder / (name + ".v41session");
    fs::remove_all(file);
    return file;
}

// A conversation's first turn of `ids`, prefilled and written as the model writes it.
void writeFirstTurn(const fs::path& file, const Ids& ids) {
    // The whole of `ids` becomes the first block, so a file made from 5 ids can be restored only
    // for a conversation whose first turn is 5 ids.
    auto [step, state] = model().prefill(ids, positionLimit, std::nullopt);
    (void)step;
    DeepSeekV41SessionState::write(state, model().config(), binding, inferenceRevision, file.string());
}

// Leaves `writeTo` unset, so a session made from these options has no checkpointer.
DeepSeekV41SessionOptions restoring(const fs::path& file, std::optional<std::int64_t> firstTurn) {
    DeepSeekV41SessionOptions options;
    options.restoreFrom = file;
    options.firstTurnTokenCount = firstTurn;
    return options;
}

// A workload's state before the restore: a marker the restore must keep or replace.
std::optional<DeepSeekV41GenerationState> heldState() {
    // 77 lies above the position limit of 40, so no prefill or restore in these tests could
    // produce it by chance.
    DeepSeekV41GenerationState state;
    state.nextPosition = 77;
    return state;
}

// A schedule has no separate alternative for a full prefill, which comes out as "first turn" here.
// The record's own path tells the two apart, which is why the cases below state both.
std::string pathName(const DeepSeekV41PromptSchedule::Path& path) {
    if (std::holds_alternative<DeepSeekV41PromptSchedule::Continued>(path)) return "continued";
    if (std::holds_alternative<DeepSeekV41PromptSchedule::Replayed>(path)) return "replayed";
    return "first turn";
}

// Each case prepares one turn against one file and checks the schedule, the record and the
// workload's state together. A file that can't be used is no error: the turn is planned without it
// and the reason is kept.
TEST(V41RunSession, RestoreFallsBackOrContinuesAsTheFileAllows) {
    const Ids first = prompt(5);
    const Ids nine = prompt(9);
    const fs::path written = sessionFile("first-turn");
    writeFirstTurn(written, first);
    const fs::path corrupt = sessionFile("corrupt");
    std::ofstream(corrupt) << "not a session state";
    const fs::path truncated = sessionFile("truncated");
    fs::copy_file(written, truncated);
    // One byte short, so everything but the end of the file is as the writer left it.
    fs::resize_file(truncated, fs::file_size(written) - 1);
    const fs::path folder = sessionFile("folder");
    fs::create_directories(folder);
    const fs::path link = sessionFile("link");
    // The target is the good file, so the refusal this case expects is due to the link itself.
    fs::create_symlink(written, link);
    Ids departed = nine;
    // Position 3 is within the 5 ids the file consumed, so the prompt departs inside the restored
    // part. The case plans the turn without running it, so the changed id never reaches the model.
    departed[3] = nine[3] + 1;

    struct Case {
        std::string name;
        DeepSeekV41SessionOptions options;
        Ids prompt;
        std::string schedulePath;
        Path recordPath;
        std::optional<std::string> reason;  // exact, or the prefix for a reader's refusal
        bool reasonIsPrefix;
        bool restoreTimed;
        bool installed;
    };
    // The start shared by the reader's own refusals. The folder and link cases use a shorter
    // prefix, since they do not pin down which layer refuses.
    const std::string refused = "the session state was not restored: V4.1 session state refused at ";
    // The file holds 5 ids opened as a 5-id block. With 9 prompt ids and a first turn of 5 it
    // continues with 9 - 5 = 4 new ids; a first turn of 4 does not match the block; without a
    // count the first turn is taken as all 9 ids; a 5-id prompt leaves 5 - 5 = 0 new ids.
    const std::vector<Case> cases{
        {"no file", restoring(sessionFile("absent"), 5), nine, "replayed", Path::replayed, "no session state was found",
         false, false, false},
        {"a corrupt file", restoring(corrupt, 5), nine, "replayed", Path::replayed, refused, true, true, false},
        {"a truncated file", restoring(truncated, 5), nine, "replayed", Path::replayed, refused, true, true, false},
        {"a folder in the file's place", restoring(folder, 5), nine, "replayed", Path::replayed,
         "the session state was not restored: ", true, true, false},
        {"a link to a good file is not followed", restoring(link, 5), nine, "replayed", Path::replayed,
         "the session state was not restored: ", true, true, false},
        {"a first turn the file's first block does not match", restoring(written, 4), nine, "replayed", Path::replayed,
         refused, true, true, false},
        {"no first-turn count: a full prefill", restoring(written, std::nullopt), nine, "first turn", Path::fullPrefill,
         "the session state was opened with a 5-id first block and this conversation's first turn is 9 ids", false,
         true, false},
        {"a prompt departing from the state", restoring(written, 5), departed, "replayed", Path::replayed,
         "the prompt departs from the session state's tokens at position 3 (" + std::to_string(departed[3]) +
             " against " + std::to_string(nine[3]) + ")",
         false, true, false},
        {"a prompt with no new id", restoring(written, 5), first, "first turn", Path::firstTurn,
         "the prompt has 5 tokens and the session state consumed 5; a continuation needs at least one new token", false,
         true, false},
        {"a continuation", restoring(written, 5), nine, "continued", Path::continued, std::nullopt, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV41RunSession session(c.options, binding, inferenceRevision);
        std::optional<DeepSeekV41GenerationState> state = heldState();
        // Plans the turn and, for a continuation, replaces `state`. The prompt itself is not run,
        // so the checks below see what the restore alone did.
        const DeepSeekV41PromptSchedule schedule = session.prepare(c.prompt, 2, positionLimit, &model(), state);
        EXPECT_EQ(pathName(schedule.path), c.schedulePath);
        const DeepSeekV41SessionRecord& record = *session.record();
        EXPECT_EQ(record.path, c.recordPath);
        // The path is recorded even when no file was there; in that case the restore time is what
        // stays absent.
        EXPECT_EQ(record.restoredFrom, c.options.restoreFrom->string());
        EXPECT_EQ(record.restoreSeconds.has_value(), c.restoreTimed);
        EXPECT_EQ(record.fallbackReason, schedule.fallbackReason);
        if (c.reasonIsPrefix) {
            // A fatal check, because the next line dereferences the reason.
            ASSERT_TRUE(schedule.fallbackReason.has_value());
            EXPECT_TRUE(schedule.fallbackReason->starts_with(*c.reason)) << *schedule.fallbackReason;
        } else {
            EXPECT_EQ(schedule.fallbackReason, c.reason);
        }
        ASSERT_TRUE(state.has_value());
        if (c.installed) {
            EXPECT_EQ(state->consumedTokenIDs, first);
            EXPECT_EQ(state->nextPosition, 5);
            EXPECT_EQ(state->firstBlockTokenCount, 5);
            EXPECT_EQ(record.reusedPositions, 5);
            EXPECT_EQ(record.newTokens, 4);
            // Nothing is prefilled in a continued turn, so there is no first block to report.
            EXPECT_EQ(record.firstBlockTokens, std::nullopt);
        } else {
            EXPECT_EQ(state->nextPosition, 77) << "the workload's state stays";
        }
    }
}

TEST(V41RunSession, AContinuedStateFeedsOnlyTheNewIds) {
    const Ids nine = prompt(9);
    const fs::path written = sessionFile("continued");
    writeFirstTurn(written, prompt(5));
    DeepSeekV41SessionOptions options = restoring(written, 5);
    options.laterTurns = Shape::block;
    // The block begins at 4, one position inside the 5 already consumed. What is left to feed is
    // 5..<9, hence the later block recorded as start 5 with 4 tokens.
    options.laterTurnBlocks = {{4, 9}};
    DeepSeekV41RunSession session(options, binding, inferenceRevision);
    // Starts empty, so the state extended below can come from nowhere but the restore.
    std::optional<DeepSeekV41GenerationState> state;
    const DeepSeekV41PromptSchedule schedule = session.prepare(nine, 4, positionLimit, &model(), state);
    ASSERT_EQ(schedule.groups, (DeepSeekV41PromptSchedule::Groups{Ids(nine.begin() + 5, nine.end())}));
    // Four new ids at 4 ids a pass make the single prompt pass the record states.
    model().extend(schedule.groups[0], *state, 4);
    EXPECT_EQ(state->consumedTokenIDs, nine);
    EXPECT_EQ(session.record()->laterBlocks, (std::vector<DeepSeekV41SessionRecord::Block>{{5, 4}}));
    EXPECT_EQ(session.record()->promptPasses, 1);
}

// Unlike an unusable file, a turn that cannot be planned ends in a RunError. The checks after the
// throw matter as much as the error: the held state must stay and the record must not gain a
// schedule.
TEST(V41RunSession, PlanningFailuresAndAReleasedWorkloadFailTheRun) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> firstTurn;
        std::vector<DeepSeekV41PositionRange> blocks;
        Ids prompt;
        bool released;
        RunError expected;
    };
    const std::vector<Case> cases{
        {"a first turn longer than the prompt",
         12,
         {},
         prompt(9),
         false,
         RunError(RunError::PromptNotSupported{"a first turn of 12 ids cannot open a 9-id conversation"})},
        {"a first turn of no ids",
         0,
         {},
         prompt(9),
         false,
         RunError(RunError::PromptNotSupported{"a first turn of 0 ids cannot open a 9-id conversation"})},
        {"an empty prompt",
         std::nullopt,
         {},
         {},
         false,
         RunError(RunError::PromptNotSupported{"a turn needs at least one prompt token"})},
        {"a block below position 0",
         4,
         {{-1, 6}},
         prompt(9),
         false,
         RunError(RunError::PromptNotSupported{"a later turn's block -1..<6 names no prompt positions"})},
        {"an empty block",
         4,
         {{6, 6}},
         prompt(9),
         false,
         RunError(RunError::PromptNotSupported{"a later turn's block 6..<6 names no prompt positions"})},
        {"a released workload",
         4,
         {},
         prompt(9),
         true,
         RunError(RunError::ArtifactNotReady{"the V4.1 workload was already released"})},
    };
    // The first block of 4 ids matches the cases with a first turn of 4, so those cases fail
    // although the file itself could be continued.
    const fs::path written = sessionFile("planning");
    writeFirstTurn(written, prompt(4));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV41SessionOptions options = restoring(written, c.firstTurn);
        options.laterTurns = Shape::block;
        options.laterTurnBlocks = c.blocks;
        DeepSeekV41RunSession session(options, binding, inferenceRevision);
        std::optional<DeepSeekV41GenerationState> state = heldState();
        try {
            // A null model stands for a workload already released. An exception of another type is
            // not caught here and fails the test.
            session.prepare(c.prompt, 2, positionLimit, c.released ? nullptr : &model(), state);
            ADD_FAILURE() << "planned";
        } catch (const RunError& error) {
            EXPECT_EQ(error, c.expected) << error.what();
        }
        EXPECT_EQ(state->nextPosition, 77) << "no restored state is installed";
        // fullPrefill is the record's initial path, so finding it here means that nothing was
        // written over it.
        EXPECT_EQ(session.record()->path, Path::fullPrefill) << "no schedule was noted";
    }
}

TEST(V41RunSession, WithoutOptionsTheWholePromptIsOneBlockAndNothingIsRecorded) {
    DeepSeekV41RunSession session;
    std::optional<DeepSeekV41GenerationState> state;
    const Ids nine = prompt(9);
    // The null model is accepted because there is nothing to restore; with a file to restore from,
    // as in the released case above, it ends the run.
    const DeepSeekV41PromptSchedule schedule = session.prepare(nine, 2, positionLimit, nullptr, state);
    // The pass size of 2 does not cut up the block: all 9 ids stay together in the schedule.
    EXPECT_EQ(schedule.block, nine);
    EXPECT_TRUE(schedule.groups.empty());
    EXPECT_EQ(schedule.fallbackReason, std::nullopt);
    EXPECT_FALSE(session.record().has_value());
    EXPECT_EQ(session.checkpointer(), nullptr);
    EXPECT_FALSE(state.has_value());
    // Both calls must do nothing without a checkpointer or a record, so a caller need not check
    // for options first.
    session.checkpointAtRelease(nullptr, nullptr);
    session.noteCheckpoints();
    EXPECT_FALSE(session.record().has_value());
}

// The workload's side of a turn: prefill the first block, feed each later group (an extension, or
// a decode step for one id), then `decodes` decode steps, checkpointing after each; then release.
struct Turn {
    DeepSeekV41RunSession session;
    std::optional<DeepSeekV41GenerationState> state;
    DeepSeekV41Step last;

    Turn(DeepSeekV41SessionOptions options, const Ids& ids, std::int64_t passTokens)
        : session(std::move(options), binding, inferenceRevision) {
        // For a continued turn this also fills `state`, which the groups below then extend.
        const DeepSeekV41PromptSchedule schedule = session.prepare(ids, passTokens, positionLimit, &model(), state);
        // The block is empty when a restored state is continued. Prefilling in that case would
        // replace the restored state with a fresh one.
        if (!schedule.block.empty()) {
            auto [step, fresh] = model().prefill(schedule.block, positionLimit, passTokens);
            last = step;
            state = std::move(fresh);
            afterPass();
        }
        for (const Ids& group : schedule.groups) {
            last = group.size() == 1 ? model().decode(group[0], *state) : model().extend(group, *state, passTokens);
            afterPass();
        }
    }
    // Feeds each step's greedy id into the next, so at least one prompt pass must have run before
    // it to set `last` and `state`.
    void decode(int steps) {
        for (int i = 0; i < steps; ++i) {
            last = model().decode(last.greedyTokenID, *state);
            afterPass();
        }
    }
    void afterPass() { session.checkpointAfterPass(state ? &*state : nullptr, &model()); }
    // The checkpointer keeps one time per attempted write, failed ones included. Needs options
    // with `writeTo` set, or there is no checkpointer to ask.
    std::size_t attempts() const { return session.checkpointer()->seconds().size(); }
    // Release: the last write, then the state and the model are dropped; the summary's record.
    DeepSeekV41SessionRecord release() {
        // This write must come before the reset, as it reads the state. The figures noted
        // afterwards come from the checkpointer alone. Tests that compare consumed ids copy them
        // before calling release, since the state is gone after it.
        session.checkpointAtRelease(state ? &*state : nullptr, &model());
        state.reset();
        session.noteCheckpoints();
        return *session.record();
    }
};

// The later-turn blocks of a conversation of alternating user and assistant messages whose first
// k messages render to `rendered[k]` prompt ids.
std::vector<DeepSeekV41PositionRange> conversationBlocks(const std::vector<std::int64_t>& rendered) {
    std::vector<bool> users;
    // Messages count from 1 and odd ones are the user's. Six entries in `rendered` describe five
    // messages, since entry 0 is the empty conversation.
    for (std::size_t i = 1; i < rendered.size(); ++i) users.push_back(i % 2 == 1);
    return DeepSeekV41SessionOptions::makeLaterTurnBlocks(
        users, [&](std::int64_t k) { return rendered.at(static_cast<std::size_t>(k)); });
}

// A turn of 9 prompt ids: a first user message of 4, then two one-id replies, each followed by a
// user message (blocks 4..<6 and 6..<9).
const std::vector<std::int64_t> fiveMessages{0, 4, 5, 6, 7, 9};

// The first block is 4 ids, which is also the count expectFileHolds passes to the reader; the two
// must agree for the file to be readable there.
DeepSeekV41SessionOptions writing(const fs::path& file, Checkpoint cadence) {
    DeepSeekV41SessionOptions options;
    options.writeTo = file;
    options.checkpoint = cadence;
    options.firstTurnTokenCount = 4;
    options.laterTurns = Shape::block;
    // The blocks run from one id before the user message to its end: count(2) - 1 = 4 up to
    // count(3) = 6, then count(4) - 1 = 6 up to count(5) = 9.
    options.laterTurnBlocks = conversationBlocks(fiveMessages);
    return options;
}

void expectFileHolds(const fs::path& file, const DeepSeekV41SessionRecord& record, const Ids& consumed) {
    // Reads the file back through the real reader, so the record's figures are held against what a
    // later turn would restore and not just against each other.
    const DeepSeekV41GenerationState restored = DeepSeekV41SessionState::read(
        file.string(), model().sessionModel(), binding, inferenceRevision, positionLimit, 4);
    EXPECT_EQ(restored.consumedTokenIDs, consumed);
    EXPECT_EQ(record.snapshotWrittenTo, file.string());
    EXPECT_EQ(record.snapshotBytes, fs::file_size(file));
    EXPECT_EQ(record.snapshotPositions, static_cast<std::int64_t>(consumed.size()));
    EXPECT_EQ(record.snapshotTokenSHA256, DeepSeekV41SessionState::tokenDigest(consumed));
}

TEST(V41RunSession, EveryPassWritesAfterTheFirstBlockEachGroupAndEachDecodeStep) {
    const fs::path file = sessionFile("every-pass");
    Turn turn(writing(file, Checkpoint::everyPass), prompt(9), 2);
    // Prefilling 4 ids, then feeding groups of 2 and 3 ids, gives one write each, however many
    // passes a group takes.
    EXPECT_EQ(turn.attempts(), 3u) << "the first block and two later groups";
    turn.decode(3);
    EXPECT_EQ(turn.attempts(), 6u);
    const Ids consumed = turn.state->consumedTokenIDs;
    const DeepSeekV41SessionRecord record = turn.release();
    EXPECT_EQ(record.snapshotWrites, 6) << "the release adds no write after a successful one";
    ASSERT_TRUE(record.snapshotWriteSeconds.has_value());
    EXPECT_EQ(record.snapshotWriteSeconds->size(), 6u);
    EXPECT_EQ(record.snapshotSeconds, record.snapshotWriteSeconds->back());
    EXPECT_EQ(record.snapshotRefusal, std::nullopt);
    EXPECT_EQ(record.checkpoint, Checkpoint::everyPass);
    EXPECT_EQ(record.path, Path::replayed);
    EXPECT_EQ(record.firstBlockTokens, 4);
    EXPECT_EQ(record.laterBlocks, (std::vector<DeepSeekV41SessionRecord::Block>{{4, 2}, {6, 3}}));
    // At 2 ids a pass, the 4-id block takes 2 passes, the 2-id group 1 and the 3-id group 2, the
    // last one partly filled. Replayed passes leave out the first block: 1 + 2 = 3.
    EXPECT_EQ(record.promptPasses, 2 + 1 + 2);
    EXPECT_EQ(record.replayedPasses, 3);
    // 9 prompt ids and 3 decode steps, each of which consumes one id.
    EXPECT_EQ(consumed.size(), 12u);
    expectFileHolds(file, record, consumed);
}

TEST(V41RunSession, AtReleaseWritesOnceWhenTheRunLetsGo) {
    const fs::path file = sessionFile("at-release");
    Turn turn(writing(file, Checkpoint::atRelease), prompt(9), 3);
    turn.decode(2);
    // Neither the prompt passes nor the 2 decode steps may write under this cadence, so the file
    // does not exist before the release.
    EXPECT_EQ(turn.attempts(), 0u);
    EXPECT_FALSE(fs::exists(file));
    const Ids consumed = turn.state->consumedTokenIDs;
    const DeepSeekV41SessionRecord record = turn.release();
    EXPECT_EQ(record.snapshotWrites, 1);
    EXPECT_EQ(record.checkpoint, Checkpoint::atRelease);
    expectFileHolds(file, record, consumed);

    // The next turn continues from it.
    DeepSeekV41SessionOptions next = writing(file, Checkpoint::atRelease);
    next.restoreFrom = file;
    Ids longer = consumed;
    longer.push_back(3);
    longer.push_back(5);
    // The reply's ids render as the state consumed them; the new user message adds two.
    std::vector<std::int64_t> sevenMessages = fiveMessages;
    // The 11 consumed ids end message 6 and the two added ids end message 7 at 13, so the new
    // block is 11 - 1 = 10 up to 13.
    sevenMessages.push_back(static_cast<std::int64_t>(consumed.size()));
    sevenMessages.push_back(static_cast<std::int64_t>(longer.size()));
    next.laterTurnBlocks = conversationBlocks(sevenMessages);
    const auto reused = static_cast<std::int64_t>(consumed.size());
    ASSERT_EQ(next.laterTurnBlocks, (std::vector<DeepSeekV41PositionRange>{{4, 6}, {6, 9}, {reused - 1, reused + 2}}));
    Turn following(next, longer, 3);
    EXPECT_EQ(following.session.record()->path, Path::continued);
    // Position 10 was consumed by the earlier turn, so the block 10..<13 shrinks to start 11 with
    // 2 tokens.
    EXPECT_EQ(following.session.record()->laterBlocks, (std::vector<DeepSeekV41SessionRecord::Block>{{reused, 2}}))
        << "the earlier turns' blocks lie within the reused positions";
    EXPECT_EQ(following.session.record()->reusedPositions, reused);
    EXPECT_EQ(following.session.record()->newTokens, 2);
    EXPECT_EQ(following.state->consumedTokenIDs, longer);
}

TEST(V41RunSession, AFailedWriteAfterASuccessKeepsTheSuccessAndIsRetriedAtRelease) {
    const fs::path file = sessionFile("failed");
    DeepSeekV41SessionOptions options = writing(file, Checkpoint::everyPass);
    // With a 4-id prompt and a first turn of 4 there are no later groups, so the prompt leads to
    // exactly one write.
    options.laterTurnBlocks = {};
    options.laterTurns = Shape::oneIDPerPass;
    Turn turn(options, prompt(4), 4);
    ASSERT_EQ(turn.attempts(), 1u);
    const Ids firstConsumed = turn.state->consumedTokenIDs;

    // A state a failed pass left half advanced is refused by the writer.
    turn.state->usable = false;
    turn.afterPass();
    DeepSeekV41SessionRecord midway;
    // Noting into a fresh record shows the checkpointer's figures in mid-run, without releasing
    // the turn.
    midway.noteCheckpoints(*turn.session.checkpointer());
    ASSERT_TRUE(midway.snapshotRefusal.has_value());
    EXPECT_TRUE(midway.snapshotRefusal->starts_with("V4.1 session state refused at state")) << *midway.snapshotRefusal;
    // The refused attempt counts as a write too, while the size, positions and digest still
    // describe the first success and match the untouched file.
    EXPECT_EQ(midway.snapshotWrites, 2);
    expectFileHolds(file, midway, firstConsumed);

    // A folder in the file's place makes the file system refuse the write after the next pass.
    turn.state->usable = true;
    fs::remove(file);
    // The inner folder makes the one at the file's path non-empty, so it can't simply be replaced
    // by a file.
    fs::create_directories(file / "in-the-way");
    // Moves the state to position 5, so there is now progress that the last successful write at 4
    // does not cover.
    turn.decode(1);
    DeepSeekV41SessionRecord blocked;
    blocked.noteCheckpoints(*turn.session.checkpointer());
    EXPECT_EQ(blocked.snapshotWrites, 3);
    ASSERT_TRUE(blocked.snapshotRefusal.has_value());
    // The reason must be the file system's and not the writer's refusal left over from the attempt
    // before.
    EXPECT_FALSE(blocked.snapshotRefusal->starts_with("V4.1 session state refused")) << *blocked.snapshotRefusal;
    EXPECT_EQ(blocked.snapshotPositions, 4) << "the earlier success";
    EXPECT_EQ(blocked.snapshotTokenSHA256, DeepSeekV41SessionState::tokenDigest(firstConsumed));
    EXPECT_EQ(turn.session.checkpointer()->writtenPositions(), 4);

    // The release retries, as the state's position was never written.
    fs::remove_all(file);
    const Ids consumed = turn.state->consumedTokenIDs;
    const DeepSeekV41SessionRecord record = turn.release();
    // Three attempts before the release and the retry. Its success clears the refusal and moves
    // the recorded positions from 4 to 5.
    EXPECT_EQ(record.snapshotWrites, 4);
    EXPECT_EQ(record.snapshotRefusal, std::nullopt);
    EXPECT_EQ(record.snapshotPositions, 5);
    expectFileHolds(file, record, consumed);
}

TEST(V41RunSession, AReleaseWithNoStateRecordsThatNothingCouldBeWritten) {
    struct Case {
        std::string name;
        bool wroteBefore;
        bool modelGone;
        std::optional<std::string> refusal;
        std::int64_t writes;
    };
    const std::vector<Case> cases{
        {"never prefilled", false, false, "no complete generation state to write", 0},
        {"the model already gone", false, true, "no complete generation state to write", 0},
        {"an earlier write stands", true, false, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one name, so this also deletes the file an earlier case may have
        // written.
        const fs::path file = sessionFile("nothing");
        DeepSeekV41RunSession session(writing(file, Checkpoint::everyPass), binding, inferenceRevision);
        std::optional<DeepSeekV41GenerationState> state;
        // Plans the turn and starts the record, but with nothing to restore it leaves `state`
        // empty.
        session.prepare(prompt(9), 2, positionLimit, &model(), state);
        if (c.wroteBefore) {
            auto [step, fresh] = model().prefill(prompt(4), positionLimit, std::nullopt);
            (void)step;
            session.checkpointAfterPass(&fresh, &model());
        } else if (c.modelGone) {
            auto [step, fresh] = model().prefill(prompt(4), positionLimit, std::nullopt);
            (void)step;
            // A complete state is not enough: without the model nothing is attempted, so the write
            // count stays 0.
            session.checkpointAtRelease(&fresh, nullptr);
        }
        session.checkpointAtRelease(nullptr, &model());
        session.noteCheckpoints();
        const DeepSeekV41SessionRecord& record = *session.record();
        EXPECT_EQ(record.snapshotRefusal, c.refusal);
        EXPECT_EQ(record.snapshotWrites, c.writes);
        if (c.writes == 0) {
            EXPECT_EQ(record.snapshotSeconds, std::nullopt);
            // The list is present but empty, whereas the single time is absent: no attempt was
            // made, yet a checkpointer existed to report.
            EXPECT_EQ(record.snapshotWriteSeconds, std::vector<double>{});
            EXPECT_FALSE(nlohmann::json(record).contains("snapshotWrittenTo"));
        }
    }
}

TEST(V41RunSession, WithoutAFileToWriteTheRecordHasNoCheckpointKeys) {
    const fs::path written = sessionFile("read-only");
    writeFirstTurn(written, prompt(4));
    DeepSeekV41RunSession session(restoring(written, 4), binding, inferenceRevision);
    EXPECT_EQ(session.checkpointer(), nullptr);
    std::optional<DeepSeekV41GenerationState> state;
    // Continues from the 4 ids of the file with 2 new ones. This installs the state that the calls
    // below dereference.
    session.prepare(prompt(6), 2, positionLimit, &model(), state);
    session.checkpointAfterPass(&*state, &model());
    session.checkpointAtRelease(&*state, &model());
    session.noteCheckpoints();
    const nlohmann::json coded = *session.record();
    EXPECT_EQ(coded["path"], "continued");
    EXPECT_FALSE(coded.contains("checkpoint"));
    // Checks by prefix, so a snapshot key added to the record later is covered as well.
    for (const auto& [key, value] : coded.items()) EXPECT_FALSE(key.starts_with("snapshot")) << key;
}

}  // namespace
}  // namespace corvane
