// The session record: what a schedule records for each path, what a checkpointer that never wrote
// leaves, the JSON of whole records against golden texts read back, and the refusals of the strict
// reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepseek-v41/runner-session/DeepSeekV41SessionCheckpointer.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionRecord.hpp"

namespace corvane {
namespace {

using Ids = std::vector<std::int64_t>;
using Block = DeepSeekV41SessionRecord::Block;
using Path = DeepSeekV41SessionRecord::Path;
using Shape = DeepSeekV41LaterTurnShape;

// Values count up from 100 so that no id equals its own position: ids(3) gives 100, 101, 102. An n
// of 0 gives an empty list.
Ids ids(std::int64_t n) {
    Ids out;
    for (std::int64_t i = 0; i < n; ++i) out.push_back(100 + i);
    return out;
}

// The end iterator is advanced without a check, so n must not exceed the number of ids in the
// list.
Ids leading(const Ids& all, std::int64_t n) { return Ids(all.begin(), all.begin() + n); }

// One schedule and the record it must produce. The flag and the pass size are the other two
// arguments of noteSchedule, and the expected record leaves out restoredFrom, which the loop adds
// to both sides.
struct ScheduleCase {
    std::string name;
    DeepSeekV41PromptSchedule schedule;
    bool firstTurnStated;
    std::int64_t passTokens;
    DeepSeekV41SessionRecord expected;
};

// Sets only the fields given here. The reused positions, new tokens, replayed passes and fallback
// reason keep their defaults, so a case that expects one of them has to assign it afterwards, and
// a value recorded by mistake fails the comparison.
DeepSeekV41SessionRecord expect(Path path, std::optional<std::int64_t> firstBlock, Shape shape,
                                std::optional<std::vector<Block>> blocks, std::int64_t passes) {
    DeepSeekV41SessionRecord record;
    record.path = path;
    record.firstBlockTokens = firstBlock;
    record.laterTurns = shape;
    record.laterBlocks = std::move(blocks);
    record.promptPasses = passes;
    return record;
}

// The cases share one prompt of 18 ids and vary the first block, the restored ids, the later-turn
// shape and the pass size, so the expected pass counts can be worked out by hand.
TEST(V41SessionRecord, ASchedulesPathAndPassesAreRecorded) {
    using Schedule = DeepSeekV41PromptSchedule;
    const Ids eighteen = ids(18);
    std::vector<ScheduleCase> cases;

    // With passes of 4, the first block of 10 ids takes 3 passes (4, 4, 2). The ranges are start
    // and end, the record keeps start and length: 10 to 13 is 3 ids in 1 pass, 13 to 18 is 5 ids
    // in 2 passes. That makes 6 passes, of which the 3 after the first block count as replayed.
    DeepSeekV41SessionRecord replayed = expect(Path::replayed, 10, Shape::block, {{{10, 3}, {13, 5}}}, 6);
    replayed.replayedPasses = 3;
    cases.push_back({"replayed: 10-id first block, passes of 4, groups of 3 and 5",
                     Schedule::make(eighteen, 10, std::nullopt, 0, std::nullopt, Shape::block, {{10, 13}, {13, 18}}),
                     true, 4, replayed});

    // The pass size of 4 applies to the first block only, which takes 3 passes. The 8 later ids
    // take one pass each, so the total is 11 and 8 are replayed, and no block list is recorded.
    DeepSeekV41SessionRecord oneID = expect(Path::replayed, 10, Shape::oneIDPerPass, std::nullopt, 3 + 8);
    oneID.replayedPasses = 8;
    oneID.fallbackReason = "no session state was found";
    cases.push_back(
        {"one id per pass: no later blocks, one pass per later id",
         Schedule::make(eighteen, 10, std::nullopt, 0, "no session state was found", Shape::oneIDPerPass, {}), true, 4,
         oneID});

    // A pass size of 0 counts as 1, so the first block takes 10 passes. Ids 10 and 11 come before
    // the listed block and go singly without an entry; 12 to 15 is the block; the remaining 15 to
    // 18 is expected as a block of its own. The 8 passes after the first block are the replayed
    // ones.
    DeepSeekV41SessionRecord singles =
        expect(Path::replayed, 10, Shape::block, {{{12, 3}, {15, 3}}}, 10 + 1 + 1 + 3 + 3);
    singles.replayedPasses = 8;
    cases.push_back({"pass size 0: one id per pass; single ids before a block advance its start",
                     Schedule::make(eighteen, 10, std::nullopt, 0, std::nullopt, Shape::block, {{12, 15}}), true, 0,
                     singles});

    // The restored state already covers 10 of the 18 ids, so 8 are new. Two single ids and a block
    // of 6 at pass size 1 make 8 passes. No first block is processed, so its size and the replayed
    // count stay unset.
    DeepSeekV41SessionRecord continued = expect(Path::continued, std::nullopt, Shape::block, {{{12, 6}}}, 1 + 1 + 6);
    continued.reusedPositions = 10;
    continued.newTokens = 8;
    cases.push_back({"continued: reused positions and new ids, no first block",
                     Schedule::make(eighteen, 10, leading(eighteen, 10), 10, std::nullopt, Shape::block, {{12, 18}}),
                     true, 1, continued});

    // The restored state consumed all 18 ids, which leaves nothing to continue with, so the prompt
    // is processed again from its start: passes of 4 over 18 ids make 5 (four of 4 and one of 2).
    // The reason text is compared word for word.
    DeepSeekV41SessionRecord firstTurn = expect(Path::firstTurn, 18, Shape::oneIDPerPass, std::nullopt, 5);
    firstTurn.fallbackReason =
        "the prompt has 18 tokens and the session state consumed 18; a continuation needs at least one new token";
    cases.push_back({"a stated first turn holding the whole prompt",
                     Schedule::make(eighteen, 18, eighteen, 18, std::nullopt, Shape::oneIDPerPass, {}), true, 4,
                     firstTurn});

    // The same 18-id first block as above, but with firstTurnStated false the path becomes a full
    // prefill. The state was opened with 10 ids, not 18, hence the reason, and a pass size of 1
    // gives 18 passes.
    DeepSeekV41SessionRecord full = expect(Path::fullPrefill, 18, Shape::oneIDPerPass, std::nullopt, 18);
    full.fallbackReason =
        "the session state was opened with a 10-id first block and this conversation's first "
        "turn is 18 ids";
    cases.push_back({"no stated first turn: a full prefill, whatever was restored",
                     Schedule::make(eighteen, 18, leading(eighteen, 10), 10, std::nullopt, Shape::oneIDPerPass, {}),
                     false, 1, full});

    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV41SessionRecord record;
        // Set before noteSchedule and expected unchanged after it: the schedule must leave the
        // restore path alone, even on the paths that end up reusing nothing.
        record.restoredFrom = "/sessions/a.v41session";
        record.noteSchedule(c.schedule, c.firstTurnStated, c.passTokens);
        DeepSeekV41SessionRecord expected = c.expected;
        expected.restoredFrom = "/sessions/a.v41session";
        EXPECT_EQ(record, expected);
    }
}

// A zero count and an empty list of times are written out, while the other snapshot fields stay
// absent. A reader can thus tell a run whose checkpointer wrote nothing from a run that had no
// checkpointer. The path is the starting value, because no schedule was noted.
TEST(V41SessionRecord, ACheckpointerThatNeverWroteRecordsNoWrites) {
    const DeepSeekV41SessionCheckpointer checkpointer(
        "/sessions/never.v41session", DeepSeekV41SessionOptions::Checkpoint::atRelease, std::string(40, 'd'));
    DeepSeekV41SessionRecord record;
    record.noteCheckpoints(checkpointer);
    EXPECT_EQ(nlohmann::json(record),
              nlohmann::json::parse(R"({"path": "full-prefill", "checkpoint": "at-release", "snapshotWrites": 0,
                                        "snapshotWriteSeconds": []})"));
}

TEST(V41SessionRecord, WholeRecordsCodeAsTheirGoldenTexts) {
    // Each golden text is used in both directions: the record must encode to it, and the text must
    // decode to the same record.
    struct Case {
        std::string name;
        DeepSeekV41SessionRecord record;
        std::string golden;
    };
    std::vector<Case> cases;

    // A record that nothing was noted in still has a path, the one field that is required when
    // reading; its other fields are left out.
    cases.push_back({"the starting record", {}, R"({"path": "full-prefill"})"});

    DeepSeekV41SessionRecord replayed;
    replayed.restoredFrom = "/Sessions/4F1C.v41session";
    replayed.noteSchedule(DeepSeekV41PromptSchedule::make(ids(18), 10, std::nullopt, 0, "no session state was found",
                                                          Shape::block, {{10, 13}, {13, 18}}),
                          true, 4);
    // The snapshot fields are filled by hand, so the case needs no checkpointer and no file.
    // Successful writes and a refusal stand side by side, which shows that a later refusal does
    // not erase what was written before. The times are sums of powers of two, so they survive the
    // decimal text exactly and can be compared for equality.
    replayed.checkpoint = DeepSeekV41SessionOptions::Checkpoint::everyPass;
    replayed.snapshotWrittenTo = "/Sessions/4F1C.v41session";
    replayed.snapshotBytes = 123456;
    replayed.snapshotPositions = 18;
    replayed.snapshotTokenSHA256 = std::string(64, 'a');
    replayed.snapshotSeconds = 0.25;
    replayed.snapshotRefusal = "V4.1 session state refused at state: half advanced";
    replayed.snapshotWrites = 2;
    replayed.snapshotWriteSeconds = std::vector<double>{0.5, 0.25};
    cases.push_back({"a replayed run that wrote, then was refused", replayed, R"({
        "restoredFrom": "/Sessions/4F1C.v41session",
        "path": "replayed",
        "firstBlockTokens": 10,
        "replayedPasses": 3,
        "laterTurns": "block",
        "laterBlocks": [{"start": 10, "tokens": 3}, {"start": 13, "tokens": 5}],
        "promptPasses": 6,
        "fallbackReason": "no session state was found",
        "checkpoint": "every-pass",
        "snapshotWrittenTo": "/Sessions/4F1C.v41session",
        "snapshotBytes": 123456,
        "snapshotPositions": 18,
        "snapshotTokenSHA256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "snapshotSeconds": 0.25,
        "snapshotRefusal": "V4.1 session state refused at state: half advanced",
        "snapshotWrites": 2,
        "snapshotWriteSeconds": [0.5, 0.25]})"});

    DeepSeekV41SessionRecord continued;
    continued.restoredFrom = "/Sessions/4F1C.v41session";
    continued.restoreSeconds = 0.125;
    // Eight of the 12 ids are restored and 4 are new. The shape is one id per pass, so they take 4
    // passes although the pass size is 2, and no block list is written.
    continued.noteSchedule(
        DeepSeekV41PromptSchedule::make(ids(12), 8, leading(ids(12), 8), 8, std::nullopt, Shape::oneIDPerPass, {}),
        true, 2);
    cases.push_back({"a continued run without a checkpointer", continued, R"({
        "restoredFrom": "/Sessions/4F1C.v41session",
        "path": "continued",
        "reusedPositions": 8,
        "newTokens": 4,
        "laterTurns": "one-id",
        "promptPasses": 4,
        "restoreSeconds": 0.125})"});

    DeepSeekV41SessionRecord firstTurn;
    // Nothing was restored and no reason was given, so neither a restore path nor a fallback
    // reason appears. Seven ids in passes of 3 make 3 passes (3, 3, 1).
    firstTurn.noteSchedule(
        DeepSeekV41PromptSchedule::make(ids(7), 7, std::nullopt, 0, std::nullopt, Shape::oneIDPerPass, {}), true, 3);
    cases.push_back({"a first turn", firstTurn, R"({
        "path": "first-turn",
        "firstBlockTokens": 7,
        "laterTurns": "one-id",
        "promptPasses": 3})"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = nlohmann::json(c.record).dump(2);
        // Both texts are parsed before they are compared, so indentation and key order do not
        // matter; the written text is printed when they differ.
        EXPECT_EQ(nlohmann::json::parse(written), nlohmann::json::parse(c.golden)) << written;
        // An unset field must be left out, not written as null. The plain text search works
        // because no value in these records contains that word; a new case must keep it so.
        EXPECT_EQ(written.find("null"), std::string::npos);
        EXPECT_EQ(DeepSeekV41SessionRecord::decode(StrictReader::parse(c.golden)), c.record);
    }
}

// Null stands for absence on the optional fields only; the next test shows that a null path is
// refused. A number written as 4096.0 has a whole value and is read as 4096, whereas 8.5 is
// refused there.
TEST(V41SessionRecord, TheReaderTakesNullAsAbsentAndIgnoresUnknownKeys) {
    const auto record = DeepSeekV41SessionRecord::decode(StrictReader::parse(
        R"({"path": "replayed", "fallbackReason": null, "laterBlocks": null, "snapshotBytes": 4096.0,
            "resumedAt": 3})"));
    DeepSeekV41SessionRecord expected;
    expected.path = Path::replayed;
    expected.snapshotBytes = 4096;
    EXPECT_EQ(record, expected);
}

// Every refusal names the place as a path from the root, with the index inside a list, so the
// texts are compared in full and a reworded message fails here.
TEST(V41SessionRecord, TheReaderRefusesWhatTheWriterNeverWrites) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The numeric cases sit just past the limits: 9223372036854775808 is 2 to the 63rd, one above
    // the largest signed count, and 18446744073709551616 is 2 to the 64th, one above the largest
    // unsigned one. The spelling cases pin the written names, so "fullPrefill" and "oneIDPerPass"
    // are refused although the enumerators are called that.
    const std::vector<Case> cases{
        {"no path", R"({"firstBlockTokens": 4})", "$.path: missing"},
        {"a null path", R"({"path": null})", "$.path: expected string"},
        {"an unknown path", R"({"path": "resumed"})",
         R"($.path: expected one of "first-turn", "continued", "replayed", "full-prefill")"},
        {"a path in the case's own name", R"({"path": "fullPrefill"})",
         R"($.path: expected one of "first-turn", "continued", "replayed", "full-prefill")"},
        {"a fractional count", R"({"path": "continued", "reusedPositions": 8.5})",
         "$.reusedPositions: expected integer"},
        {"a count beyond signed 64 bits", R"({"path": "continued", "newTokens": 9223372036854775808})",
         "$.newTokens: expected integer"},
        {"negative file bytes", R"({"path": "first-turn", "snapshotBytes": -1})",
         "$.snapshotBytes: expected unsigned integer"},
        {"file bytes beyond 64 bits", R"({"path": "first-turn", "snapshotBytes": 18446744073709551616})",
         "$.snapshotBytes: expected unsigned integer"},
        {"a count as text", R"({"path": "first-turn", "promptPasses": "3"})", "$.promptPasses: expected integer"},
        {"an unknown later-turn shape", R"({"path": "replayed", "laterTurns": "oneIDPerPass"})",
         R"($.laterTurns: expected one of "one-id", "block")"},
        {"an unknown cadence", R"({"path": "replayed", "checkpoint": "sometimes"})",
         R"($.checkpoint: expected one of "every-pass", "at-release")"},
        {"a block without its size", R"({"path": "replayed", "laterBlocks": [{"start": 10}]})",
         "$.laterBlocks[0].tokens: missing"},
        {"blocks that are no list", R"({"path": "replayed", "laterBlocks": {"start": 10, "tokens": 3}})",
         "$.laterBlocks: expected array"},
        {"a write time as text", R"({"path": "first-turn", "snapshotWriteSeconds": [0.5, "0.25"]})",
         "$.snapshotWriteSeconds[1]: expected number"},
        {"a restore path as a number", R"({"path": "continued", "restoredFrom": 4})",
         "$.restoredFrom: expected string"},
        {"a record that is no object", R"(["continued"])", "$: expected object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)DeepSeekV41SessionRecord::decode(StrictReader::parse(c.text));
            // Reached only when decoding returned. An error of another type is not caught below
            // and fails the test as an uncaught exception.
            ADD_FAILURE() << "read without a refusal";
        } catch (const StrictReadError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
}

}  // namespace
}  // namespace corvane
